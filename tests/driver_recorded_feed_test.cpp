// The venue's recorded books, level changes, tick size changes and trades
// (tests/fixtures/venue/, see the README there) through the readers korrin applies them with:
// book_top for the books the book service answers, the Feed through its FeedReader for the
// market channel's messages.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "feed/feed.h"
#include "feed/feed_reader.h"
#include "feed/market_channel.h"
#include "sources/books.h"
#include "support/paths.h"
#include "support/store_fixture.h"

namespace korrin::driver {
namespace {

using nlohmann::json;
using store::testing::must;
using Level = std::optional<std::pair<double, double>>;
using Rows = std::vector<std::vector<std::string>>;

json fixture(const std::string& name) {
  std::ifstream in(test_support::source_dir() / "tests" / "fixtures" / "venue" / name);
  return json::parse(in);
}

// The levels of one side of a recorded book, price text -> size.
maker::Levels levels(const json& side) {
  maker::Levels out;
  for (const auto& level : side) {
    out.emplace(level["price"].get<std::string>(), std::stod(level["size"].get<std::string>()));
  }
  return out;
}

TEST(RecordedBooks, BookTopFindsTheBestLevelsByPrice) {
  struct Case {
    const char* file;
    const char* part;  // the member holding the book, or null for the whole file
    Level bid, ask;
  };
  const Case cases[] = {
      {"nt_ws_book.json", nullptr, {{0.511, 1304.72}}, {{0.514, 20230.87}}},
      {"nt_http_book.json", nullptr, {{0.1, 125.0}}, {{0.14, 705.0}}},
      {"nt_ws_book_snapshot_captured.json", nullptr, {{0.07, 182528.55}}, {{0.08, 228198.28}}},
      {"nt_ws_book_snapshot_v2_captured.json", nullptr, {{0.64, 31.0}}, {{0.74, 31.0}}},
      {"nt_ws_market_book_burst.json", "snapshot", {{0.176, 50.0}}, {{0.209, 184.0}}},
      {"nt_ws_market_book_burst.json", "oracle_snapshot", {{0.176, 50.0}}, {{0.209, 184.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.part ? std::string(" ") + c.part : ""));
    json book = fixture(c.file);
    if (c.part) book = book[c.part];
    const auto top = book_top(book);
    ASSERT_TRUE(top) << top.error().message;
    EXPECT_EQ(top->bid, c.bid);
    EXPECT_EQ(top->ask, c.ask);
  }
}

// A ledger with a feed and its reader on the process clock, as `korrin maker` runs a live
// source.
class RecordedFeedTest : public store::testing::StoreTest {
 protected:
  RecordedFeedTest() : feed(store), reader(feed, false) {}

  // Lists `tokens`: the first as the NO side of market "market" with the listing's `tick`,
  // the others as NO sides of markets of their own.
  void list(const std::vector<std::string>& tokens, std::optional<double> tick = std::nullopt) {
    AssetMap assets;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      assets[tokens[i]] = maker::AssetMeta{i == 0 ? "market" : "market-" + std::to_string(i),
                                           edge::Side::No, i == 0 ? tick : std::nullopt};
    }
    feed.set_assets(assets);
  }

  // A NO signal of 5 USD on market "market", written now.
  void signal() {
    auto snap = snapshot("ev", "20°C", 0.30, 0.32);
    snap.market_id = "market";
    snap.signal_side = edge::Side::No;
    snap.signal_price = 0.49;
    snap.signal_usd = 5.0;
    must(store.insert_snapshot(snap));
  }

  // One market channel frame holding `message`.
  void frame(const json& message) { ASSERT_TRUE(reader.process_frame(message.dump(2))); }

  Rows quotes() {
    return db.rows("SELECT token_id, policy, price, tick FROM maker_sim_orders ORDER BY id");
  }

  Feed feed;
  FeedReader reader;
};

TEST_F(RecordedFeedTest, ChannelBooksGiveTheirTopAndTick) {
  struct Case {
    const char* file;
    const char* part;
    Level bid, ask;
    std::optional<double> tick;  // the book's "tick_size"
  };
  const Case cases[] = {
      // Recorded in 2024, before books carried their tick.
      {"nt_ws_book.json", nullptr, {{0.511, 1304.72}}, {{0.514, 20230.87}}, std::nullopt},
      {"nt_ws_book_snapshot_captured.json",
       nullptr,
       {{0.07, 182528.55}},
       {{0.08, 228198.28}},
       0.01},
      {"nt_ws_market_book_burst.json", "snapshot", {{0.176, 50.0}}, {{0.209, 184.0}}, 0.001},
      // The REST-style book, given the "event_type" it lacks; its other fields as recorded.
      {"nt_ws_book_snapshot_v2_captured.json", nullptr, {{0.64, 31.0}}, {{0.74, 31.0}}, 0.01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    json message = fixture(c.file);
    if (c.part) message = message[c.part];
    message.emplace("event_type", "book");
    const std::string token = message["asset_id"];
    list({token});
    frame(message);
    EXPECT_EQ(feed.top_of_book(token), (clob::TopOfBook{c.bid, c.ask}));
    const auto tick = feed.ticks().find(token);
    EXPECT_EQ(tick == feed.ticks().end() ? std::nullopt : std::optional(tick->second), c.tick);
    EXPECT_EQ(feed.quote_tick(token), c.tick.value_or(0.01));
  }
  EXPECT_EQ(feed.counts().books, std::size(cases));
  EXPECT_EQ(feed.counts().malformed, 0u);
}

TEST_F(RecordedFeedTest, OnTheRecordedBookImproveStepsOneTickOfTheToken) {
  const json book = fixture("nt_ws_book.json");
  const std::string token = book["asset_id"];
  // The recorded change of another token, 0.01 -> 0.001, here for the book's token.
  json change = fixture("nt_ws_tick_size_change.json");
  change["asset_id"] = token;
  const Rows quoted = {{token, "join", "0.511", "0.001"}, {token, "improve", "0.512", "0.001"}};

  // Without a tick the cent is assumed: 0.511 lies off it, so neither policy quotes (a cent
  // above would be 0.521, past the ask of 0.514), and the skip is counted.
  list({token});
  signal();
  frame(book);
  EXPECT_TRUE(quotes().empty());
  EXPECT_EQ(feed.counts().off_tick, 2u);
  frame(change);
  EXPECT_EQ(feed.counts().tick_changes, 1u);
  EXPECT_EQ(quotes(), quoted);

  // The feed's tick is kept with the book in the book state, and read back.
  const json books = feed.compacted_books();
  EXPECT_EQ(books[token]["tick_size"], 0.001);
  Feed restored(store);
  EXPECT_EQ(must(restored.restore_books(books)), 1u);
  EXPECT_EQ(restored.quote_tick(token), 0.001);

  // The listing's tick (orderPriceMinTickSize 0.001 in the recorded live market) does the same
  // before any change.
  db.exec("DELETE FROM maker_sim_orders");
  Feed listed(store);
  listed.set_assets({{token, maker::AssetMeta{"market", edge::Side::No, 0.001}}});
  ASSERT_TRUE(listed.apply(book));
  EXPECT_EQ(quotes(), quoted);
  EXPECT_EQ(listed.counts().off_tick, 0u);
}

TEST_F(RecordedFeedTest, TheBurstsUpdatesGiveTheNextWholeBookButOneUnrecordedLevel) {
  const json burst = fixture("nt_ws_market_book_burst.json");
  const std::string token = burst["snapshot"]["asset_id"];
  // The other token of the market: the updates change it too, but its book was not recorded.
  const std::string other = burst["updates"][0]["price_changes"][0]["asset_id"];
  const std::vector<json> messages = {burst["snapshot"], burst["updates"][0], burst["updates"][1]};
  // One rule for every feed: the lines of a file, and the frames of the market channel after
  // the resync of its connection.
  for (const bool channel : {false, true}) {
    SCOPED_TRACE(channel ? "market channel" : "feed file");
    Feed burst_feed(store);
    burst_feed.set_assets({{token, maker::AssetMeta{"m", edge::Side::Yes}},
                           {other, maker::AssetMeta{"m", edge::Side::No}}});
    FeedReader burst_reader(burst_feed, false);
    if (channel) {
      ChannelItem resync;
      resync.kind = ChannelItem::Kind::Resync;
      resync.tokens = {token, other};
      ASSERT_TRUE(apply_channel_item(resync, burst_feed, burst_reader));
      for (const auto& message : messages) {
        ChannelItem frame;
        frame.text = message.dump();
        ASSERT_TRUE(apply_channel_item(frame, burst_feed, burst_reader));
      }
    } else {
      std::string lines;
      for (const auto& message : messages) lines += message.dump() + "\n";
      ASSERT_TRUE(burst_reader.process(lines, false));
    }

    // The other token's changes (best bid 0.791, best ask 0.824 by their own account) build
    // no book of their own.
    EXPECT_FALSE(burst_feed.books().contains(other));
    EXPECT_EQ(burst_feed.counts().stale_changes, 2u);
    EXPECT_EQ(burst_feed.counts().level_changes, 2u);

    const maker::BookState& book = burst_feed.books().at(token);
    const json& oracle = burst["oracle_snapshot"];
    EXPECT_EQ(book.asks, levels(oracle["asks"]));
    // The bid at 0.172 grew from 135 to 349 without an update in the recording: the one level
    // where the applied updates and the venue's next whole book disagree.
    maker::Levels bids = levels(oracle["bids"]);
    EXPECT_EQ(bids.at("0.172"), 349.0);
    EXPECT_EQ(book.bids.at("0.172"), 135.0);
    bids["0.172"] = 135.0;
    EXPECT_EQ(book.bids, bids);
    EXPECT_EQ(burst_feed.ticks().at(token), 0.001);
  }
}

TEST_F(RecordedFeedTest, LevelChangesWaitForAWholeBook) {
  const json changes = fixture("nt_ws_price_change_v2.json");
  const std::string token = changes["price_changes"][0]["asset_id"];
  list({token});
  frame(changes);
  EXPECT_EQ(feed.counts().stale_changes, 3u);
  EXPECT_FALSE(feed.books().contains(token));

  frame({{"event_type", "book"},
         {"asset_id", token},
         {"market", changes["market"]},
         {"timestamp", "1729084877000"},
         {"bids", json::array()},
         {"asks", json::array()}});
  frame(changes);
  EXPECT_EQ(feed.counts().level_changes, 1u);
  EXPECT_EQ(feed.books().at(token).bids,
            (maker::Levels{{"0.6", 3300.0}, {"0.5", 3400.0}, {"0.7", 3400.0}}));
  // The best bid comes from the levels: 0.7, where the changes' own "best_bid" (of a file
  // likely edited) says 0.6.
  EXPECT_EQ(feed.top_of_book(token)->bid, std::make_pair(0.7, 3400.0));
}

TEST_F(RecordedFeedTest, ARecordedTradeFillsAQuoteRestingAboveItsPrice) {
  const json trade = fixture("nt_ws_last_trade_price.json");
  const std::string token = trade["asset_id"];
  signal();
  const auto candidates = must(store.maker_candidates(20, "join"));
  ASSERT_EQ(candidates.size(), 1u);
  ASSERT_TRUE(
      must(store.insert_maker_sim_order(candidates[0], {token, "join", 0.5, 100.0, 0.0, 30})));
  // The token is not listed: trades reach the ledger whatever the asset set.
  frame(trade);
  EXPECT_EQ(feed.counts().trades, 1u);
  // A sale at 0.491, below the quote's 0.50, fills it by its whole size.
  EXPECT_EQ(db.rows("SELECT status, filled_shares FROM maker_sim_orders"),
            (Rows{{"open", "85.36"}}));
}

TEST_F(RecordedFeedTest, TokensOutsideTheAssetSetKeepNothing) {
  const json burst = fixture("nt_ws_market_book_burst.json");
  const std::vector<json> messages = {
      fixture("nt_ws_book.json"),
      fixture("nt_ws_book_snapshot_captured.json"),
      burst["snapshot"],
      burst["updates"][0],
      burst["updates"][1],
      fixture("nt_ws_price_change_v2.json"),
      fixture("nt_ws_tick_size_change.json"),
  };
  // Before any asset set, and with one that lists none of these tokens.
  for (const bool listed : {false, true}) {
    SCOPED_TRACE(listed ? "another token listed" : "no asset set");
    Feed unlisted(store);
    if (listed) unlisted.set_assets({{"y20", maker::AssetMeta{"m20", edge::Side::Yes}}});
    FeedReader unlisted_reader(unlisted, false);
    for (const auto& message : messages) ASSERT_TRUE(unlisted_reader.process_frame(message.dump()));
    EXPECT_TRUE(unlisted.books().empty());
    EXPECT_TRUE(unlisted.ticks().empty());
    // 3 books, 4 + 3 level changes and 1 tick size change.
    EXPECT_EQ(unlisted.counts().unlisted, 11u);
    EXPECT_EQ(unlisted.counts().books + unlisted.counts().stale_changes +
                  unlisted.counts().tick_changes + unlisted.counts().malformed,
              0u);
  }

  // A new asset set drops the books and ticks of the tokens it no longer lists, and a book
  // state restored under it leaves them out.
  const json book = burst["snapshot"];
  const std::string token = book["asset_id"];
  list({token, "y20"});
  frame(book);
  const json books = feed.compacted_books();
  list({"y20"});
  EXPECT_TRUE(feed.books().empty());
  EXPECT_TRUE(feed.ticks().empty());
  EXPECT_EQ(must(feed.restore_books(books)), 0u);
  EXPECT_TRUE(feed.books().empty());
}

}  // namespace
}  // namespace korrin::driver
