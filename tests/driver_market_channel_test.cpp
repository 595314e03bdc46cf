// The market channel client against the local stand-in server: the same books, trades and
// fills as the file feed, subscriptions and their changes, keepalive, reconnects without a
// book patched across the gap, malformed frames, a refused upgrade, a slow consumer, and
// `korrin maker --feed ws://...`.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "feed/book_state.h"
#include "feed/market_channel.h"
#include "korrin/log.h"
#include "run/maker.h"
#include "support/mock_market_channel.h"
#include "support/paths.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace korrin::driver {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using store::testing::RawDb;
using test_support::MockMarketChannel;

// Venue milliseconds of 17 July 2026, hh:mm UTC.
std::string at(int hour, int minute) {
  // Minutes are counted from midnight of that day: at(12, 1) is 1784246400000 + 721 * 60000 =
  // 1784289660000, as a string because the messages carry their timestamps quoted.
  return std::to_string(1784246400000LL + (hour * 60LL + minute) * 60000LL);
}

// `bids` and `asks` are spliced in as raw JSON between the brackets, so a caller passes finished
// level objects, and an empty string gives an empty side `[]`. The market id is the token with a
// "c" before it: n20 belongs to cn20.
std::string book(const std::string& token, const std::string& ts, const std::string& bids,
                 const std::string& asks) {
  return R"({"event_type":"book","asset_id":")" + token + R"(","market":"c)" + token +
         R"(","timestamp":")" + ts + R"(","hash":"0x1","bids":[)" + bids + R"(],"asks":[)" + asks +
         "]}";
}

// Price and size go out as quoted strings exactly as given, so a test can send ".50" without its
// leading zero. Nothing is escaped, so the arguments must be plain text.
std::string trade(const std::string& token, const std::string& ts, const std::string& side,
                  const std::string& price, const std::string& size) {
  return R"({"event_type":"last_trade_price","asset_id":")" + token + R"(","price":")" + price +
         R"(","side":")" + side + R"(","size":")" + size + R"(","timestamp":")" + ts + "\"}";
}

// One level change in a message of its own. The token is needed twice, in the market id of the
// message and in the entry of `price_changes`. A size of "0" says that the level is gone.
std::string change(const std::string& token, const std::string& ts, const std::string& price,
                   const std::string& size, const std::string& side) {
  return R"({"event_type":"price_change","market":"c)" + token + R"(","timestamp":")" + ts +
         R"(","price_changes":[{"asset_id":")" + token + R"(","price":")" + price +
         R"(","size":")" + size + R"(","side":")" + side + "\"}]}";
}

// The exact text expected from the client for a whole subscription. `tokens` is the inside of the
// array, quotes and commas included, and since the tests compare strings, the order of tokens and
// keys counts.
std::string subscription(const std::string& tokens) {
  return R"({"assets_ids":[)" + tokens + R"(],"type":"market"})";
}

// Short backoffs let a retry happen within milliseconds instead of stretching the tests. Options
// not set here keep their defaults; a test that needs another value changes the returned copy
// before `start`.
MarketChannelOptions quick(const MockMarketChannel& server) {
  MarketChannelOptions options;
  options.url = server.url();
  options.backoff_first = milliseconds(10);
  options.backoff_max = milliseconds(50);
  return options;
}

// A fatal assertion cannot be used in a function that returns a value, so an error is recorded as
// a failure and null is returned. Callers must check the pointer before they use it.
std::unique_ptr<MarketChannel> start(MarketChannelOptions options) {
  auto channel = MarketChannel::start(std::move(options));
  if (!channel) {
    ADD_FAILURE() << channel.error().message;
    return nullptr;
  }
  return std::move(*channel);
}

// A ledger under a clock standing at 12:00 on 17 July 2026, with the feed and the reader
// that apply to it as `korrin maker` does on a live source (the process clock).
class Ledger {
 public:
  // The initializers build on each other: the clock is installed before the store is opened, the
  // store needs the path, and feed and reader work on the store. Members are initialized in the
  // order of their declaration, not in the order written here.
  Ledger()
      : clock_(clock::WallTime(std::chrono::milliseconds(std::stoll(at(12, 0))))),
        scoped_(clock_),
        path_(dir_.path() / "ledger.db"),
        store_(must_open(path_)),
        feed(store_),
        reader(feed, false) {
    // The feed sees tokens while signals name markets. This table joins them, so a signal on m20
    // leads to quotes on token n20.
    feed.set_assets({{"n20", maker::AssetMeta{"m20", edge::Side::No}},
                     {"n22", maker::AssetMeta{"m22", edge::Side::No}}});
  }

  // A NO signal of 5 USD on `market`, written now.
  void signal(const std::string& market) {
    store::Snapshot snap;
    snap.event_slug = "testville-high";
    snap.city = "Testville";
    snap.kind = gamma::ExtremeKind::Highest;
    snap.target_date = "2026-07-18";
    snap.bucket = market;
    snap.market_id = market;
    snap.signal_side = edge::Side::No;
    snap.signal_price = 0.7;
    snap.signal_usd = 5.0;
    // A failed assertion returns from this helper only; the calling test is marked as failed but
    // goes on.
    ASSERT_TRUE(store_.insert_snapshot(snap));
  }

  // Reads the orders through a connection of its own, as text. Shares are rounded to six decimals
  // and rows sorted by id, so that two ledgers can be compared with a plain equality.
  std::vector<std::vector<std::string>> orders() {
    RawDb raw(path_.string());
    return raw.rows(
        "SELECT token_id, policy, price, round(shares, 6), queue_ahead, status, "
        "round(filled_shares, 6), created_ts, fill_exchange_ts FROM maker_sim_orders ORDER BY id");
  }

  // Applies the channel's items until `done` holds (at most 30 s); whether it did.
  bool pump(MarketChannel& channel, const std::function<bool()>& done) {
    // The deadline is taken from the steady clock because the ledger's own clock stands still and
    // would never reach it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // The wait is short so that `done` and the deadline are looked at again even when nothing
      // arrives. `done` is checked before each item is taken, so items beyond the awaited state
      // stay in the channel.
      if (auto item = channel.next(milliseconds(20))) {
        // The item is kept before it is applied, so a test can look at its connection number and
        // time of receipt afterwards.
        items.push_back(*item);
        if (auto applied = apply_channel_item(*item, feed, reader); !applied) {
          ADD_FAILURE() << applied.error().message;
          return false;
        }
      }
    }
    return true;
  }

 private:
  // Called from the initializer list, where no test assertion can end the test; an exception keeps
  // a Ledger without a store from coming into being.
  static store::Store must_open(const std::filesystem::path& path) {
    auto store = store::Store::open(path.string());
    if (!store) throw std::runtime_error(store.error().message);
    return std::move(*store);
  }

  // The declaration order carries the lifetimes. Destruction runs backwards: reader and feed go
  // before the store, the scoped clock before the clock it refers to, and the directory after the
  // store that has its file there.
  test_support::TempDir dir_;
  clock::ManualClock clock_;
  clock::ScopedClock scoped_;
  std::filesystem::path path_;
  store::Store store_;

 public:
  // These are public but declared after the private members on purpose: they are built from
  // `store_` and must be initialized after it.
  Feed feed;
  FeedReader reader;
  std::vector<ChannelItem> items;
};

// The documented book message as the venue prints it: several lines, prices without a
// leading zero, here for the token n20.
std::string documented_book(const std::string& ts) {
  std::ifstream in(test_support::source_dir() / "tests/fixtures/clob/book_event.json");
  json message = json::parse(in);
  // The token and the time are replaced so that the message fits the assets and the clock of a
  // Ledger; the rest of the fixture stays as it is.
  message["asset_id"] = "n20";
  message["timestamp"] = ts;
  // Live books list the asks from the highest price down.
  std::reverse(message["asks"].begin(), message["asks"].end());
  // The indented dump puts line breaks inside the frame, which the channel must take as one
  // message.
  return message.dump(2);
}

// Runs the same messages through a file reader and through a live channel, each with its own
// ledger, and expects equal counts, books and orders. The frames mix quoted and bare sizes, prices
// with and without a leading zero, an array of two messages and an event type that changes no
// book.
TEST(MarketChannel, BooksTradesAndFillsAsTheFileFeedDoes) {
  const std::vector<std::string> frames = {
      documented_book(at(12, 1)),
      book("n22", at(12, 1), R"({"price":"0.84","size":"5"})", R"({"price":"0.87","size":5})"),
      trade("n20", at(12, 2), "SELL", ".50", "8"),
      "[" + trade("n20", at(12, 3), "SELL", ".50", "9") + "," +
          change("n22", at(12, 4), "0.83", "7", "BUY") + "]",
      change("n20", at(12, 5), ".50", "0", "BUY"),
      R"({"event_type":"tick_size_change","asset_id":"n20","old_tick_size":"0.01"})",
      trade("n22", at(12, 6), "SELL", "0.84", "50"),
  };

  Ledger file;
  file.signal("m20");
  file.signal("m22");
  std::string lines;
  // Parsing and dumping again squeezes each frame into a single line, since the file feed takes
  // its input line by line and the documented book spans several.
  for (const auto& frame : frames) lines += json::parse(frame).dump() + "\n";
  ASSERT_TRUE(file.reader.process(lines, false));

  Ledger live;
  live.signal("m20");
  live.signal("m22");
  MockMarketChannel server;
  auto channel = start(quick(server));
  ASSERT_TRUE(channel);
  channel->set_assets({"n22", "n20"});
  ASSERT_TRUE(MockMarketChannel::wait_until([&] { return server.received().size() == 1; }));
  // The tokens were given as n22, n20 and are expected sorted.
  EXPECT_EQ(server.received()[0], subscription(R"("n20","n22")"));
  server.send_all(frames);
  // Frames arrive on their own time, so the live side is pumped until it has counted as many
  // messages as the file side; comparing earlier would compare a run half done.
  ASSERT_TRUE(live.pump(
      *channel, [&] { return live.reader.counts().messages == file.reader.counts().messages; }));

  EXPECT_EQ(live.reader.counts(), file.reader.counts());
  EXPECT_EQ(live.feed.counts(), file.feed.counts());
  EXPECT_EQ(live.feed.compacted_books(), file.feed.compacted_books());
  EXPECT_EQ(live.orders(), file.orders());
  // Equality alone would also hold if neither side had done anything. These two checks prove that
  // trades were read and orders filled.
  EXPECT_EQ(file.feed.counts().trades, 3u);
  EXPECT_GT(file.feed.counts().filled, 0u);
  // The best bid of the documented book is found by price, whatever the order of its levels.
  ASSERT_TRUE(live.feed.top_of_book("n22"));
  // The change at 12:05 set the level at .50 to size 0, so the best bid left is 0.49.
  EXPECT_EQ(live.feed.top_of_book("n20")->bid, std::make_pair(0.49, 20.0));
  EXPECT_EQ(live.feed.top_of_book("n20")->ask, std::make_pair(0.52, 25.0));
  // Each frame carries the time it was read.
  for (const auto& item : live.items) EXPECT_EQ(item.received, clock::utc_now());
}

// Follows one book through a lost connection: the book of the first connection must be dropped, a
// change without a new book behind it must be skipped, and a new book must start from nothing.
TEST(MarketChannel, ReconnectsResubscribesAndNeverPatchesABookAcrossTheGap) {
  Ledger ledger;
  MockMarketChannel server;
  auto channel = start(quick(server));
  ASSERT_TRUE(channel);
  channel->set_assets({"n20"});
  ASSERT_TRUE(MockMarketChannel::wait_until([&] { return server.received().size() == 1; }));
  server.send(book("n20", at(12, 1), R"({"price":"0.74","size":"10"})", ""));
  ASSERT_TRUE(ledger.pump(*channel, [&] { return ledger.feed.books().contains("n20"); }));

  // Installed only now, so that it captures the loss and not the first connect.
  log::CapturingSink sink;
  server.drop();
  // The second subscription shows that the client is back. Sending before it arrives could put the
  // change on no connection at all.
  ASSERT_TRUE(MockMarketChannel::wait_until([&] { return server.received().size() == 2; }));
  EXPECT_EQ(server.received(),
            (std::vector<std::string>{subscription(R"("n20")"), subscription(R"("n20")")}));

  // A change sent before the new book would patch the book of before the gap: it is skipped.
  server.send(change("n20", at(12, 2), "0.75", "3", "BUY"));
  // Two messages by now: the first book and the skipped change, which counts as read although it
  // is not applied.
  ASSERT_TRUE(ledger.pump(*channel, [&] { return ledger.reader.counts().messages == 2; }));
  EXPECT_EQ(ledger.feed.counts().stale_changes, 1u);
  EXPECT_FALSE(ledger.feed.books().contains("n20"));

  server.send_all({book("n20", at(12, 3), R"({"price":"0.70","size":"5"})", ""),
                   change("n20", at(12, 4), "0.71", "2", "BUY")});
  ASSERT_TRUE(ledger.pump(*channel, [&] { return ledger.reader.counts().messages == 4; }));
  // Only the new book and the change after it are left: neither 0.74 from before the gap nor the
  // skipped 0.75 may appear.
  EXPECT_EQ(ledger.feed.books().at("n20").bids, (maker::Levels{{"0.70", 5.0}, {"0.71", 2.0}}));
  EXPECT_EQ(ledger.feed.counts().stale_changes, 1u);
  EXPECT_EQ(ledger.feed.counts().level_changes, 1u);

  const auto counts = channel->counts();
  // Both connects are counted, while the one drop is the only failure.
  EXPECT_EQ(counts.connections, 2u);
  EXPECT_EQ(counts.failures, 1u);
  EXPECT_EQ(ledger.items.front().connection, 1u);
  EXPECT_EQ(ledger.items.back().connection, 2u);
  // The loss was logged with its reason.
  bool logged = false;
  for (const auto& event : sink.events()) {
    if (event.message == "market channel connection lost, reconnecting") {
      logged = true;
      EXPECT_EQ(event.fields[0].name, "reason");
      EXPECT_FALSE(event.fields[0].value.empty());
    }
  }
  EXPECT_TRUE(logged);
}

// Sends good and broken frames in a row and checks that each message is counted under exactly one
// outcome. The eight messages split into 3 unreadable, 1 malformed, 2 books, 1 level change and 1
// trade.
TEST(MarketChannel, FramesOfOneOrManyMessagesAndMalformedFramesThatStopNothing) {
  Ledger ledger;
  MockMarketChannel server;
  auto channel = start(quick(server));
  ASSERT_TRUE(channel);
  channel->set_assets({"n20", "n22"});
  ASSERT_TRUE(MockMarketChannel::wait_until([&] { return server.received().size() == 1; }));

  struct Case {
    const char* name;
    std::string frame;
    // A frame that cannot be read as messages still counts as one, and an empty array as none; the
    // end of the pump rests on the sum of this field.
    std::uint64_t messages;  // message objects the frame holds
  };
  const std::vector<Case> cases = {
      {"one message", book("n20", at(12, 1), R"({"price":"0.74","size":"10"})", ""), 1},
      {"an array",
       "[" + book("n22", at(12, 1), "", "") + "," + change("n20", at(12, 2), "0.73", "4", "BUY") +
           "]",
       2},
      {"an empty array", "[]", 0},
      {"not JSON", R"({"event_type":"book", "asset_id":)", 1},
      {"not an object", "42", 1},
      {"no timestamp", R"({"event_type":"book","asset_id":"n20","bids":[],"asks":[]})", 1},
      {"a book without asks", R"({"event_type":"book","asset_id":"n20","bids":[],"timestamp":"1"})",
       1},
      {"still going", trade("n20", at(12, 3), "SELL", "0.74", "1"), 1},
  };
  std::vector<std::string> frames;
  std::uint64_t expected = 0;
  for (const auto& c : cases) {
    frames.push_back(c.frame);
    expected += c.messages;
  }
  log::CapturingSink sink;
  server.send_all(frames);
  // The sum is 1 + 2 + 0 + 1 + 1 + 1 + 1 + 1 = 8.
  ASSERT_TRUE(ledger.pump(*channel, [&] { return ledger.reader.counts().messages == expected; }));

  EXPECT_EQ(ledger.reader.counts().unreadable, 3u);  // not JSON, not an object, no timestamp
  EXPECT_EQ(ledger.feed.counts().malformed, 1u);     // the book without asks
  EXPECT_EQ(ledger.feed.counts().books, 2u);
  EXPECT_EQ(ledger.feed.counts().level_changes, 1u);
  EXPECT_EQ(ledger.feed.counts().trades, 1u);
  std::vector<std::string> reasons;
  for (const auto& event : sink.events()) {
    // Unreadable and malformed messages share this log text and differ in their first field, the
    // reason. The reasons are collected in the order of the frames.
    if (event.message != "skipped malformed book message") continue;
    reasons.push_back(event.fields[0].value);
    // This reason alone is checked for a second field, which tells where the unreadable text came
    // from.
    if (event.fields[0].value == "not JSON") {
      ASSERT_EQ(event.fields.size(), 2u);
      EXPECT_EQ(event.fields[1].name, "detail");
      EXPECT_NE(event.fields[1].value.find("market channel frame"), std::string::npos);
    }
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"not JSON", "not an object", "no readable timestamp",
                                               "book without asset_id or readable bids and asks"}));
}

TEST(MarketChannel, PingsAreAnsweredAndASilentConnectionIsReplaced) {
  MockMarketChannel server;
  auto options = quick(server);
  // Short enough for several pings within the test, and also for the silence after the last PONG
  // to be noticed soon.
  options.ping_interval = milliseconds(50);
  auto channel = start(options);
  ASSERT_TRUE(channel);
  channel->set_assets({"n20"});
  ASSERT_TRUE(MockMarketChannel::wait_until(
      [&] { return server.pings() >= 3 && channel->counts().pongs >= 2; }));
  EXPECT_EQ(server.received().size(), 1u);  // PING is not a subscription

  // Without PONG the connection goes silent: it is dropped and made again.
  server.answer_pings(false);
  ASSERT_TRUE(MockMarketChannel::wait_until([&] { return server.connections() >= 2; }));
  // At least one, not exactly one: the server goes on leaving pings unanswered, so the new
  // connection may be dropped too before the count is read.
  EXPECT_GE(channel->counts().failures, 1u);
}

TEST(MarketChannel, AnUpgradeRefusedWith429IsRetriedAfterItsRetryAfter) {
  MockMarketChannel server;
  // Only the next upgrade is refused, with a Retry-After of one second; the attempt after it
  // succeeds and brings the subscription awaited below.
  server.refuse_next_upgrade(429, 1);
  log::CapturingSink sink;
  auto channel = start(quick(server));
  ASSERT_TRUE(channel);
  channel->set_assets({"n20"});
  ASSERT_TRUE(MockMarketChannel::wait_until([&] { return server.received().size() == 1; }));
  const auto upgrades = server.upgrade_requests();
  ASSERT_EQ(upgrades.size(), 2u);
  // The backoff alone would have retried after 10 ms at most.
  EXPECT_GE(upgrades[1] - upgrades[0], std::chrono::seconds(1));
  std::vector<log::Field> fields;
  for (const auto& event : sink.events()) {
    if (event.message == "market channel connection failed, retrying") fields = event.fields;
  }
  // The server's wait wins over the backoff and is not cut to its maximum: 1 s becomes 1000 ms,
  // although `backoff_max` is 50 ms.
  EXPECT_EQ(fields, (std::vector<log::Field>{{"reason", "upgrade refused with HTTP 429"},
                                             {"url", server.url()},
                                             {"attempt", "1"},
                                             {"retry_after_s", "1"},
                                             {"retry_in_ms", "1000"}}));
}

// Only an answer that came has a status: a peer that closes without any reply is not
// "refused with HTTP 200" (the status an empty response reads).
TEST(MarketChannel, AnUpgradeClosedWithoutAReplySaysSo) {
  struct Case {
    // With 0 the server closes without an answer. A 200 is a refusal as well, because an upgrade
    // is accepted only with status 101.
    int status;
    std::string reason;
  };
  const Case cases[] = {
      {0, "closed during upgrade (end of stream)"},
      {200, "upgrade refused with HTTP 200"},
      {503, "upgrade refused with HTTP 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    MockMarketChannel server;
    server.refuse_next_upgrade(c.status, 0);
    log::CapturingSink sink;
    auto channel = start(quick(server));
    ASSERT_TRUE(channel);
    channel->set_assets({"n20"});
    // The subscription comes from the second attempt, so by then the failure of the first has been
    // logged.
    ASSERT_TRUE(MockMarketChannel::wait_until([&] { return server.received().size() == 1; }));
    std::string reason;
    for (const auto& event : sink.events()) {
      if (event.message == "market channel connection failed, retrying")
        reason = event.fields.front().value;
    }
    EXPECT_EQ(reason, c.reason);
  }
}

// A changed set is sent as a difference on the same connection. From {a, b} to {b, c} the client
// subscribes c, then unsubscribes a, and does not mention b. The repeated "b" in the first set is
// sent once.
TEST(MarketChannel, TheSubscriptionFollowsTheAssetSet) {
  MockMarketChannel server;
  auto channel = start(quick(server));
  ASSERT_TRUE(channel);
  channel->set_assets({"b", "a", "b"});
  ASSERT_TRUE(MockMarketChannel::wait_until([&] { return server.received().size() == 1; }));
  channel->set_assets({"c", "b"});
  // Three messages in all: the first subscription and one for each half of the change.
  ASSERT_TRUE(MockMarketChannel::wait_until([&] { return server.received().size() == 3; }));
  EXPECT_EQ(server.received(),
            (std::vector<std::string>{subscription(R"("a","b")"),
                                      R"({"assets_ids":["c"],"operation":"subscribe"})",
                                      R"({"assets_ids":["a"],"operation":"unsubscribe"})"}));
  // The consumer is told which books must come whole: all at the connect, then the new one
  // (two waiting one after the other are handed over as one).
  std::vector<std::vector<std::string>> resyncs;
  // Nothing has been taken from the channel until here, so the resync for a and b still waits when
  // the one for c is added. A zero wait drains what is there and ends.
  while (auto item = channel->next(milliseconds(0))) {
    if (item->kind == ChannelItem::Kind::Resync) resyncs.push_back(item->tokens);
  }
  EXPECT_EQ(resyncs, (std::vector<std::vector<std::string>>{{"a", "b", "c"}}));
}

TEST(MarketChannel, ASlowConsumerPausesReadingAndLosesNothing) {
  MockMarketChannel server;
  auto options = quick(server);
  // Far fewer than the 200 frames sent, so the queue must fill up while nobody reads.
  options.queue_frames = 4;
  auto channel = start(options);
  ASSERT_TRUE(channel);
  channel->set_assets({"n20"});
  ASSERT_TRUE(MockMarketChannel::wait_until([&] { return server.received().size() == 1; }));
  std::vector<std::string> frames;
  // The channel hands over the text of a frame without interpreting it, so plain numbers will do
  // and make a lost or swapped frame visible.
  for (int i = 0; i < 200; ++i) frames.push_back(std::to_string(i));
  server.send_all(frames);
  // Reading starts only after a pause was counted; otherwise a fast consumer could empty the queue
  // before it ever filled.
  ASSERT_TRUE(MockMarketChannel::wait_until([&] { return channel->counts().pauses >= 1; }));

  std::vector<std::string> read;
  ASSERT_TRUE(MockMarketChannel::wait_until([&] {
    while (auto item = channel->next(milliseconds(1))) {
      if (item->kind == ChannelItem::Kind::Frame) read.push_back(item->text);
    }
    return read.size() == frames.size();
  }));
  EXPECT_EQ(read, frames);
  // The queue reached its limit and never went beyond it, and the pause did not cost the
  // connection.
  EXPECT_EQ(channel->counts().queued_max, 4u);
  EXPECT_EQ(channel->counts().connections, 1u);
}

// Each URL breaks one rule: the wrong scheme, no host, no host before a port, port 0, a port above
// 65535, a letter in the port, a user name, and no scheme at all. They are refused at the start,
// before any connection is tried.
TEST(MarketChannel, RefusesUrlsThatAreNotWebSockets) {
  for (const char* url :
       {"http://127.0.0.1/ws", "ws://", "ws://:80/x", "ws://host:0/", "ws://host:99999/",
        "ws://host:8o/", "wss://user@host/ws", "feed.jsonl"}) {
    SCOPED_TRACE(url);
    MarketChannelOptions options;
    options.url = url;
    const auto channel = MarketChannel::start(options);
    ASSERT_FALSE(channel);
    EXPECT_EQ(channel.error().kind, ErrorKind::InvalidInput);
  }
}

TEST(MarketChannel, AProbeReportsTheFirstMessageOrTheFailure) {
  MockMarketChannel server;
  // The probe blocks its caller, so a second thread plays the server. It waits for the
  // subscription first, since there is no connection to send on before that.
  std::thread script([&] {
    if (MockMarketChannel::wait_until([&] { return server.received().size() == 1; })) {
      server.send("[" + book("n20", at(12, 1), "", "") + "]");
    }
  });
  const auto probe = probe_market_channel(quick(server), {"n20"}, milliseconds(30'000));
  // Joined before the assertions: a failing one returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  script.join();
  ASSERT_TRUE(probe) << probe.error().message;
  EXPECT_EQ(probe->first_type, "book");

  // TLS is never skipped: a wss:// URL on a server that does not speak it fails the handshake.
  auto tls = quick(server);
  tls.url.replace(0, 2, "wss");
  const auto refused = probe_market_channel(tls, {"n20"}, milliseconds(30'000));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("TLS handshake with 127.0.0.1"), std::string::npos)
      << refused.error().message;
}

// `korrin maker --feed ws://...`: the listing's tokens subscribed, quotes placed and filled
// from the stream, and on stop the book state written.
// The test period's configuration with its ledger "ledger.db" in `dir` and its open listing.
std::filesystem::path maker_config(const test_support::TempDir& dir) {
  std::ifstream in(test_support::source_dir() / "tests/fixtures/period/korrin.toml");
  std::string core((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string db_key = "db_path = \"replay.db\"";
  // The key must stand in the fixture exactly like this; if it is not found, `replace` throws
  // out_of_range and the test fails here instead of running on another ledger.
  core.replace(core.find(db_key), db_key.size(), "db_path = \"ledger.db\"");
  const auto listing = test_support::source_dir() / "tests/fixtures/period/listing-open.json";
  // The table goes at the end because in TOML the keys after a table header belong to that table;
  // placed earlier it would take in keys of the configuration.
  return dir.write("korrin.toml", core + "\n[driver]\nlisting = \"" + listing.string() + "\"\n");
}

TEST(MarketChannel, MakerRunsOnTheMarketChannelUntilStopped) {
  test_support::TempDir dir;
  const auto config = maker_config(dir);
  const auto db = dir.path() / "ledger.db";
  // A NO signal on m20 now (the process clock drives a live feed).
  {
    auto store = store::Store::open(db.string());
    ASSERT_TRUE(store);
    store::Snapshot snap;
    snap.event_slug = "testville-high";
    snap.city = "Testville";
    snap.kind = gamma::ExtremeKind::Highest;
    snap.target_date = "2026-07-18";
    snap.bucket = "m20";
    snap.market_id = "m20";
    snap.signal_side = edge::Side::No;
    snap.signal_price = 0.7;
    snap.signal_usd = 5.0;
    ASSERT_TRUE(store->insert_snapshot(snap));
  }
  // No Ledger is used here, so this is the real time, which the maker's thread reads as well.
  const std::string now = std::to_string(
      std::chrono::duration_cast<milliseconds>(clock::utc_now().time_since_epoch()).count());

  MockMarketChannel server;
  std::stop_source stop;
  Result<MakerRunSummary> summary = fail(ErrorKind::Internal, "not run");
  // `run_maker` returns only after the stop, hence the thread. It writes `summary`, which may
  // therefore be read only after the join.
  std::thread run([&] {
    summary = run_maker({config, std::nullopt, server.url(), false}, stop.get_token());
  });
  const auto status = [&] {
    RawDb raw(db.string());
    // With a single order the joined text is just its status, so a second order would also show up
    // as a mismatch.
    return raw.text("SELECT group_concat(status) FROM maker_sim_orders");
  };
  // Kept in a variable and asserted after the join: leaving the test here would destroy a running
  // thread.
  const bool subscribed =
      MockMarketChannel::wait_until([&] { return server.received().size() == 1; });
  if (subscribed) {
    server.send(book("n20", now, R"({"price":"0.74","size":"1"})", ""));
    // The trade must not be sent before the order is open, since it could not fill a quote that is
    // not there yet.
    MockMarketChannel::wait_until([&] { return status() == "open"; });
    // 5 USD at 0.74 would be about 6.8 shares, so a sale of 100 covers both the one share already
    // bid there and the order.
    server.send(trade("n20", now, "SELL", "0.74", "100"));
    MockMarketChannel::wait_until([&] { return status() == "filled"; });
  }
  stop.request_stop();
  run.join();
  ASSERT_TRUE(subscribed);
  ASSERT_TRUE(summary) << summary.error().message;

  const auto subscribed_to = json::parse(server.received()[0]);
  EXPECT_EQ(subscribed_to["type"], "market");
  const auto tokens = subscribed_to["assets_ids"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(tokens.begin(), tokens.end(), "n20"), tokens.end());
  // Both sides of the market are subscribed, although the signal is for NO only.
  EXPECT_NE(std::find(tokens.begin(), tokens.end(), "y20"), tokens.end());
  EXPECT_EQ(status(), "filled");
  RawDb raw(db.string());
  EXPECT_EQ(
      raw.rows("SELECT source, last_success_ts IS NOT NULL, last_failure_ts IS NOT NULL "
               "FROM source_health ORDER BY source"),
      (std::vector<std::vector<std::string>>{{"listing", "1", "0"}, {"market channel", "1", "0"}}));
  // The book and the trade, one frame each.
  EXPECT_EQ(summary->reads, 2u);
  EXPECT_EQ(summary->feed.books, 1u);
  EXPECT_EQ(summary->feed.trades, 1u);
  EXPECT_EQ(summary->feed.filled, 1u);
  auto kept = read_book_state(dir.path() / "ledger.db.books.json");
  ASSERT_TRUE(kept && *kept);
  // The size was sent as the string "1" and is kept as a number, while the price stays a string.
  // The trade did not change the level.
  EXPECT_EQ((*kept)->books["n20"]["bids"], json::parse(R"([{"price":"0.74","size":1.0}])"));
}

// A channel that refuses the maker is recorded as a failing source, with why, as soon as it
// fails: the dashboard shows it while the maker keeps trying.
TEST(MarketChannel, MakerRecordsAChannelThatRefusesItAsAFailingSource) {
  test_support::TempDir dir;
  const auto config = maker_config(dir);
  const auto db = dir.path() / "ledger.db";
  MockMarketChannel server;
  server.refuse_next_upgrade(503, 0);
  std::stop_source stop;
  Result<MakerRunSummary> summary = fail(ErrorKind::Internal, "not run");
  std::thread run([&] {
    summary = run_maker({config, std::nullopt, server.url(), false}, stop.get_token());
  });
  const auto failure = [&] {
    // The test polls while the maker is still starting, so neither the file nor the table need
    // exist yet. Both cases read as no failure so far, and the polling goes on.
    if (!std::filesystem::exists(db)) return std::string();
    RawDb raw(db.string());
    if (raw.integer("SELECT COUNT(*) FROM sqlite_master WHERE name = 'source_health'") == 0)
      return std::string();
    return raw.text(
        "SELECT last_failure_reason FROM source_health WHERE source = 'market channel'");
  };
  const bool recorded = MockMarketChannel::wait_until([&] { return !failure().empty(); });
  stop.request_stop();
  run.join();
  ASSERT_TRUE(recorded);
  // The refusal does not end the run with an error: after the stop the maker still returns its
  // summary.
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_EQ(failure(), "upgrade refused with HTTP 503");
}

TEST(MarketChannel, MakerRefusesAChannelItCannotRun) {
  test_support::TempDir dir;
  std::ifstream in(test_support::source_dir() / "tests/fixtures/period/korrin.toml");
  const std::string core((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto listing = test_support::source_dir() / "tests/fixtures/period/listing-open.json";
  struct Case {
    const char* name;
    std::string driver_table;
    bool once;
    // A part of the expected message, searched for in the whole text.
    const char* error;
  };
  const std::vector<Case> cases = {
      {"no listing", "", false, "subscribes to the tokens of the event listing"},
      {"once", "[driver]\nlisting = \"" + listing.string() + "\"\n", true, "runs until stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = dir.write("korrin.toml", core + "\n" + c.driver_table);
    // Runs on the test's own thread without a way to stop it, so it must return by itself. The
    // expected errors are about the configuration and the mode, not about connecting, so no server
    // is needed.
    const auto summary = run_maker(
        {config, dir.path() / "ledger.db", std::string("ws://127.0.0.1:1/ws/market"), c.once});
    ASSERT_FALSE(summary);
    EXPECT_NE(summary.error().message.find(c.error), std::string::npos) << summary.error().message;
  }
}

}  // namespace
}  // namespace korrin::driver
