// `korrin maker`: a recorded feed file through the books, the maker ledger and the book state
// file, malformed lines, and a polled URL.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "feed/book_state.h"
#include "korrin/log.h"
#include "run/maker.h"
#include "support/paths.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace korrin::driver {
namespace {

using nlohmann::json;
using store::testing::RawDb;

// The period fixture's listing: market "m20" has the tokens "y20" / "n20", "m22" "y22" / "n22".
const std::filesystem::path kListing =
    korrin::test_support::source_dir() / "tests" / "fixtures" / "period" / "listing-open.json";

// Venue milliseconds of 17 July 2026, hh:mm UTC.
std::string at(int hour, int minute) {
  // The constant is midnight of that day, so at(12, 1) adds 721 minutes, or 43260000 ms, and gives
  // "1784289660000". The sum is done in 64 bits because such values do not fit in 32.
  return std::to_string(1784246400000LL + (hour * 60LL + minute) * 60000LL);
}

// Bids and asks are spliced in as ready JSON level objects, separated by commas; an empty string
// gives an empty array, a side without levels. Nothing is escaped, so arguments must not hold
// quotes of their own. The market is "c" plus the token, which is why the kept state later shows
// "cn22".
std::string book(const std::string& token, const std::string& ts, const std::string& bids,
                 const std::string& asks) {
  return R"({"event_type":"book","asset_id":")" + token + R"(","market":"c)" + token +
         R"(","timestamp":")" + ts + R"(","hash":"0x1","bids":[)" + bids + R"(],"asks":[)" + asks +
         "]}";
}

// The side goes in as given, which lets the story send both "SELL" and "sell" and expect both to
// count.
std::string trade(const std::string& token, const std::string& ts, const std::string& side,
                  const std::string& price, const std::string& size) {
  return R"({"event_type":"last_trade_price","asset_id":")" + token + R"(","price":")" + price +
         R"(","side":")" + side + R"(","size":")" + size + R"(","timestamp":")" + ts + "\"}";
}

// Carries one level in price_changes. The size is what the level holds afterwards: the story's 7
// at 0.83 shows up in the kept book of n22 as a bid of 7.0.
std::string change(const std::string& token, const std::string& ts, const std::string& price,
                   const std::string& size, const std::string& side) {
  return R"({"event_type":"price_change","market":"c)" + token + R"(","timestamp":")" + ts +
         R"(","price_changes":[{"asset_id":")" + token + R"(","price":")" + price +
         R"(","size":")" + size + R"(","side":")" + side + "\"}]}";
}

// The period fixture's configuration on the ledger "ledger.db".
std::string core_config() {
  std::ifstream in(korrin::test_support::source_dir() / "tests" / "fixtures" / "period" /
                   "korrin.toml");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string db = "db_path = \"replay.db\"";
  // The fixture must hold this db_path line exactly as spelled above: if find gives npos, replace
  // throws std::out_of_range and the test fails in its constructor.
  text.replace(text.find(db), db.size(), "db_path = \"ledger.db\"");
  return text;
}

class MakerCommandTest : public ::testing::Test {
 protected:
  // Writes two configurations: bare.toml without a [driver] table, for the run that must be
  // refused, and korrin.toml with one. The table is appended last because in TOML the keys after a
  // header belong to that table. The relative names in it are expected to land in the test's own
  // directory, where write_feed, db and state look.
  MakerCommandTest() {
    dir.write("bare.toml", core_config());
    config = dir.write("korrin.toml", core_config() + R"(
[driver]
listing = ")" + kListing.string() + R"("
book_feed = "feed.jsonl"
book_poll_s = 0
)");
    db = dir.path() / "ledger.db";
    state = dir.path() / "ledger.db.books.json";
  }

  // A NO signal of 5 USD on `market`, written at hh:mm.
  void signal(const std::string& market, int hour, int minute) {
    // The snapshot is stamped with this clock, so the signal lies at a known moment before the
    // feed's messages instead of at the time of the test run. The scoped clock must outlive the
    // insert.
    clock::ManualClock clock(
        clock::WallTime(std::chrono::milliseconds(std::stoll(at(hour, minute)))));
    clock::ScopedClock scoped(clock);
    auto store = store::Store::open(db.string());
    // An ASSERT leaves only this helper: the failure is recorded, but the calling test goes on.
    ASSERT_TRUE(store) << store.error().message;
    store::Snapshot snap;
    snap.event_slug = "testville-high";
    snap.city = "Testville";
    snap.kind = gamma::ExtremeKind::Highest;
    snap.target_date = "2026-07-18";
    snap.bucket = market;
    snap.market_id = market;
    snap.signal_side = edge::Side::No;
    snap.signal_price = 0.7;
    // The stake, not a share count, is what carries over to the quotes: each divides these 5 USD
    // by its own price, so 0.74 gives 6.756757 shares and 0.84 gives 5.952381.
    snap.signal_usd = 5.0;
    ASSERT_TRUE(store->insert_snapshot(snap));
  }

  // Replaces the whole file, so a test that lets the feed grow passes the old lines again with the
  // new ones after them. Each line ends in a newline, the last one too, so none looks half
  // written.
  void write_feed(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    dir.write("feed.jsonl", text);
  }

  // The last argument, true, asks for a single pass instead of the polling loop. A failed run is
  // reported with ADD_FAILURE, since ASSERT cannot be used in a function that returns a value, and
  // yields an empty summary.
  MakerRunSummary run_once() {
    auto summary = run_maker({config, std::nullopt, std::nullopt, true});
    if (!summary) ADD_FAILURE() << summary.error().message;
    return summary.value_or(MakerRunSummary{});
  }

  std::vector<std::vector<std::string>> orders() {
    RawDb raw(db.string());
    // Cells come back as text, with "NULL" for a missing value. Rounding to six places keeps
    // quotients such as 5 / 0.74 comparable as strings, and ordering by id gives the order of
    // placing.
    return raw.rows(
        "SELECT token_id, policy, price, round(shares, 6), queue_ahead, status, "
        "round(filled_shares, 6), created_ts, fill_exchange_ts FROM maker_sim_orders ORDER BY id");
  }

  test_support::TempDir dir;
  std::filesystem::path config, db, state;
};

// The story of the first run: quotes on the books of n20 and n22 at 12:01, sales of n20 fill
// "join" behind the 10 shares queued at 0.74, the quotes on n22 expire after 30 minutes.
std::vector<std::string> story() {
  // The inputs also vary in form: one ask has a number as its size where the others have strings,
  // and one side is in lower case. The change at 0.83 lies below n22's best bid of 0.84, so it
  // leaves the best price alone.
  return {
      book("n20", at(12, 1), R"({"price":"0.73","size":"40"},{"price":"0.74","size":"10"})", ""),
      book("n22", at(12, 1), R"({"price":"0.84","size":"5"})", R"({"price":"0.87","size":5})"),
      trade("n20", at(12, 2), "SELL", "0.74", "8"),
      trade("n20", at(12, 3), "sell", "0.74", "9"),
      change("n22", at(12, 10), "0.83", "7", "BUY"),
      trade("n22", at(12, 40), "SELL", "0.80", "50"),
  };
}

TEST_F(MakerCommandTest, QuotesFillsAndExpiresFromARecordedFile) {
  signal("m20", 12, 0);
  signal("m22", 12, 0);
  write_feed(story());
  const auto summary = run_once();
  // Comparing the whole line checks the zero counters too. The figures add up: 2 books, 1 level
  // change and 3 trades make 6 messages, and the 3 quotes placed end as 1 fill and 2 expiries.
  EXPECT_EQ(format_maker_summary(summary),
            "maker: messages 6, books 2, level changes 1, trades 3, quotes placed 3, fills 1, "
            "expired 2, malformed 0, ignored 0, already applied 0, tick size changes 0, stale "
            "level changes 0, unlisted 0, quotes off tick 0");
  // "join" on n20 rests at 0.74 behind 10 shares (no ask, no "improve"): 8 then 9 sold at its
  // price, 7 beyond the queue, cover its 5 / 0.74 shares. n22's "join" (0.84 behind 5) and
  // "improve" (0.85) live until 12:31; the 12:40 sale through them comes after their expiry.
  EXPECT_EQ(orders(), (std::vector<std::vector<std::string>>{
                          {"n20", "join", "0.74", "6.756757", "10.0", "filled", "6.756757",
                           "2026-07-17T12:01:00+00:00", at(12, 3)},
                          {"n22", "join", "0.84", "5.952381", "5.0", "expired", "0.0",
                           "2026-07-17T12:01:00+00:00", "NULL"},
                          {"n22", "improve", "0.85", "5.882353", "0.0", "expired", "0.0",
                           "2026-07-17T12:01:00+00:00", "NULL"},
                      }));
  // The books are kept compacted, with the mark of the last message.
  auto kept = read_book_state(state);
  // Two checks in one: the read must succeed, and it must have found a state.
  ASSERT_TRUE(kept && *kept);
  // The mark follows the last message of any token, here the 12:40 trade, while n22's book below
  // keeps 12:10, the time of its last level change. Trades do not touch a book's timestamp.
  EXPECT_EQ((*kept)->mark.timestamp_ms, std::stoll(at(12, 40)));
  // The JSON library writes object keys in sorted order, so the text can be compared literally.
  // Prices stay strings while sizes become numbers, and the bid added at 12:10 is placed behind
  // the better one.
  EXPECT_EQ((*kept)->books["n22"].dump(),
            R"({"asks":[{"price":"0.87","size":5.0}],"asset_id":"n22",)"
            R"("bids":[{"price":"0.84","size":5.0},{"price":"0.83","size":7.0}],)"
            R"("event_type":"book","hash":null,"market":"cn22","timestamp":")" +
                at(12, 10) + R"("})");
}

TEST_F(MakerCommandTest, ASecondRunRestoresTheBooksAndAppliesNothingTwice) {
  signal("m20", 12, 0);
  signal("m22", 12, 0);
  write_feed(story());
  // Only what this run leaves on disk matters here: the ledger and the book state that the next
  // runs start from.
  run_once();
  const auto first = orders();

  // The same file again: every message was applied already.
  const auto again = run_once();
  EXPECT_EQ(again.restored, 2u);
  EXPECT_EQ(again.messages, 6u);
  // Messages already covered by the mark still count as read, so both figures are 6. The empty
  // FeedCounts and the unchanged orders then show that no trade was filled a second time.
  EXPECT_EQ(again.already_applied, 6u);
  EXPECT_EQ(again.feed, FeedCounts{});
  EXPECT_EQ(orders(), first);

  // The file grows: a new signal on m22 at 13:00 is quoted on n22's restored book when a
  // level of n20 changes, although the new lines never mention n22.
  signal("m22", 13, 0);
  auto lines = story();
  lines.push_back(change("n20", at(13, 1), "0.72", "3", "BUY"));
  write_feed(lines);
  const auto grown = run_once();
  EXPECT_EQ(grown.already_applied, 6u);
  EXPECT_EQ(grown.feed.level_changes, 1u);
  // The first pair of quotes on n22 expired at 12:31, so the new signal gets a fresh "join" and
  // "improve". With the 3 earlier rows that makes 5.
  EXPECT_EQ(grown.feed.placed, 2u);
  const auto rows = orders();
  ASSERT_EQ(rows.size(), 5u);
  // The queue of 5.0 comes from the restored book, and the creation time is that of the n20
  // message that set off the quoting, 13:01, not that of the signal.
  EXPECT_EQ(rows[3], (std::vector<std::string>{"n22", "join", "0.84", "5.952381", "5.0", "open",
                                               "0.0", "2026-07-17T13:01:00+00:00", "NULL"}));
  EXPECT_EQ(rows[4][1], "improve");
}

TEST_F(MakerCommandTest, MalformedLinesAreCountedAndLoggedWithTheirLine) {
  const std::string ts = at(12, 5);
  // Each pair is a line and the reason expected for it. Some are valid JSON in the wrong shape,
  // such as 42; others break the parser's limits, such as 1e999, too large for a double, or
  // brackets nested 100,000 deep. The book inside an array is refused for its missing timestamp,
  // so arrays are opened and their messages judged one by one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "not JSON"},
      {"{\"event_type\":\"book\",\"asset_id\":\"n\xff\"}", "not JSON"},  // not UTF-8
      {R"({"event_type":"last_trade_price","asset_id":"n20","price":1e999,"side":"SELL","size":"1","timestamp":")" +
           ts + "\"}",
       "not JSON"},
      {std::string(100'000, '[') + std::string(100'000, ']'), "not JSON"},
      {"42", "not an object"},
      {R"([{"event_type":"book","asset_id":"n20","bids":[],"asks":[]}])", "no readable timestamp"},
      {R"({"event_type":"book","asset_id":"n20","bids":[],"asks":[],"timestamp":"12:05"})",
       "no readable timestamp"},
      {R"({"asset_id":"n20","timestamp":")" + ts + "\"}", "no event_type"},
      {R"({"event_type":"book","asset_id":"n20","bids":[],"timestamp":")" + ts + "\"}",
       "book without asset_id or readable bids and asks"},
      {R"({"event_type":"book","asset_id":"n20","bids":[{"price":"0.5","size":"x"}],"asks":[],"timestamp":")" +
           ts + "\"}",
       "book without asset_id or readable bids and asks"},
      {R"({"event_type":"price_change","timestamp":")" + ts +
           R"(","price_changes":[{"asset_id":"n20","price":"0.5","side":"BUY"}]})",
       "unreadable price change"},
      {R"({"event_type":"last_trade_price","asset_id":"n20","price":"x","side":"SELL","size":"1","timestamp":")" +
           ts + "\"}",
       "trade without asset_id, price, size or side"},
      {R"({"event_type":"book","asset_id":"n20","bids":[],"asks":[],"tick_size":"1","timestamp":")" +
           ts + "\"}",
       "book with an unreadable tick_size"},
      // A tick size change changes what quotes may be placed: it needs a time like the others.
      {R"({"event_type":"tick_size_change","asset_id":"n20","new_tick_size":"0.001"})",
       "no readable timestamp"},
      {R"({"event_type":"tick_size_change","asset_id":"n20","old_tick_size":"0.01","timestamp":")" +
           ts + "\"}",
       "tick_size_change without asset_id or a readable new_tick_size"},
  };
  std::vector<std::string> lines;
  // The order is kept, one case to a line, so case i stands on line i + 1 of the file; the final
  // loop relies on this.
  for (const auto& c : cases) lines.push_back(c.first);
  // Types the feed does not read need no timestamp.
  lines.push_back(R"({"event_type":"best_bid_ask","asset_id":"n20","timestamp":")" + ts + "\"}");
  lines.push_back(R"({"event_type":"new_market","market":"m24"})");
  write_feed(lines);

  log::CapturingSink sink;
  const auto summary = run_once();
  EXPECT_EQ(summary.malformed(), cases.size());
  EXPECT_EQ(summary.feed.ignored, 2u);
  EXPECT_EQ(summary.books, 0u);
  std::vector<log::Event> warnings;
  for (const auto& event : sink.events()) {
    if (event.message == "skipped malformed book message") warnings.push_back(event);
  }
  // Every line must be logged here, which works because no reason occurs more than four times; the
  // feed reader's flood test sees five warnings for one reason before the rest are held back. The
  // ASSERT also guards the indexing below.
  ASSERT_EQ(warnings.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    EXPECT_EQ(warnings[i].fields, (std::vector<log::Field>{{"reason", cases[i].second},
                                                           {"line", std::to_string(i + 1)}}));
  }
}

TEST_F(MakerCommandTest, RefusesToRunWithoutAFeed) {
  const auto summary = run_maker({dir.path() / "bare.toml", std::nullopt, std::nullopt, true});
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().message,
            "no book feed: give --feed FILE|URL or set 'book_feed' in the [driver] table of the "
            "configuration");
  // A state file that is not one stops the run before anything is read.
  for (const char* state : {R"({"books": {"n20": {"bids": 1}}, "mark": {}})",
                            R"({"books": {}, "mark": {"timestamp": 1e999, "seen": {}}})"}) {
    // The loop variable hides the fixture's path of the same name, so the file name is spelled out
    // below.
    SCOPED_TRACE(state);
    dir.write("ledger.db.books.json", state);
    const auto broken = run_maker({config, std::nullopt, std::nullopt, true});
    ASSERT_FALSE(broken);
    // No feed.jsonl exists in this test, so an error that names the state file shows that it was
    // checked before the feed was opened.
    EXPECT_NE(broken.error().message.find("ledger.db.books.json"), std::string::npos)
        << broken.error().message;
  }
}

TEST_F(MakerCommandTest, PollsAUrlAndAppliesEachMessageOnce) {
  const std::string body = book("n20", at(12, 1), R"({"price":"0.74","size":"10"})", "") + "\n" +
                           trade("n20", at(12, 2), "SELL", "0.74", "8") + "\n";
  httplib::Server server;
  std::atomic<int> hits{0};
  // The same body is served at every poll, so anything counted beyond the first read would be a
  // message applied twice.
  server.Get("/feed", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content(body, "application/x-ndjson");
  });
  // Binding before the thread starts makes the port known to this thread, and a port picked by the
  // system avoids clashes with other tests.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();

  std::stop_source stop;
  Result<MakerRunSummary> summary = fail(ErrorKind::Internal, "not run");
  // Ends the wait below if run_maker returns early with an error; otherwise a second hit might
  // never come and the test would hang.
  std::atomic<bool> ended{false};
  std::thread loop([&] {
    summary = run_maker(
        {config, std::nullopt, "http://127.0.0.1:" + std::to_string(port) + "/feed", false},
        stop.get_token());
    ended = true;
  });
  while (hits.load() < 2 && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The maker is stopped and joined before the server, so no poll meets a closed port, and summary
  // is read only after its writer has ended.
  stop.request_stop();
  loop.join();
  server.stop();
  thread.join();

  ASSERT_TRUE(summary) << summary.error().message;
  ASSERT_GE(summary->reads, 2u);
  // With 3 reads, for example, 6 messages are counted and 4 of them were already applied; the
  // first read alone supplies the one book and the one trade.
  EXPECT_EQ(summary->messages, 2 * summary->reads);
  EXPECT_EQ(summary->already_applied, 2 * (summary->reads - 1));
  EXPECT_EQ(summary->feed.books, 1u);
  EXPECT_EQ(summary->feed.trades, 1u);
  auto kept = read_book_state(state);
  ASSERT_TRUE(kept && *kept);
  // The size is still 10 after 8 were sold at that price: a trade moves the quotes' queue, not the
  // kept book.
  EXPECT_EQ((*kept)->books["n20"]["bids"], json::parse(R"([{"price":"0.74","size":10.0}])"));
}

TEST_F(MakerCommandTest, ALoopLeavesTheFeedUnreadUntilItHasReadTheListing) {
  // The listing is not there yet: books read now would be of tokens not known, dropped and
  // marked applied, so the file must wait.
  const auto later = dir.path() / "listing-later.json";
  config = dir.write("korrin.toml", core_config() + R"(
[driver]
listing = ")" + later.string() + R"("
book_feed = "feed.jsonl"
book_poll_s = 0
)");
  // The feed is in place before the loop starts, so only the missing listing can hold it back.
  write_feed({book("n20", at(12, 1), R"({"price":"0.74","size":"10"})", "")});

  log::CapturingSink sink;
  std::stop_source stop;
  Result<MakerRunSummary> summary = fail(ErrorKind::Internal, "not run");
  std::thread loop([&] {
    summary = run_maker({config, std::nullopt, std::nullopt, false}, stop.get_token());
  });
  const auto logged = [&](const char* message) {
    for (const auto& event : sink.events()) {
      if (event.message == message) return true;
    }
    return false;
  };
  // One limit of 30 seconds covers both waits together. When it passes, the test goes on to its
  // checks and fails there instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!logged("cannot read the event listing") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Copied only once the log shows a poll that failed to read the listing; copying sooner could
  // let the first poll succeed and leave the waiting untested.
  std::filesystem::copy_file(kListing, later);
  // The next poll reads the listing, then the feed.
  while (!std::filesystem::exists(state) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop.request_stop();
  loop.join();

  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_TRUE(logged("the book feed is left unread until the event listing is read"));
  // The polls that waited counted no messages, so the single line is counted once, when it is
  // applied.
  EXPECT_EQ(summary->messages, 1u);
  EXPECT_EQ(summary->feed.books, 1u);
  EXPECT_EQ(summary->feed.unlisted, 0u);
  EXPECT_EQ(summary->books, 1u);
}

}  // namespace
}  // namespace korrin::driver
