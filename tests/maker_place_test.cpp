// Simulated maker quotes placed on recent signals under the "join" and "improve" policies.

#include <gtest/gtest.h>

#include "log.h"
#include "maker.h"
#include "store.h"
#include "support/store_fixture.h"

namespace korrin::maker {
namespace {

using namespace std::chrono_literals;
using store::testing::must;
using Rows = std::vector<std::vector<std::string>>;

// Builds the log event expected for one opened order. The numbers are passed as the text the log
// shows: three decimals for the price, two for shares and queue.
log::Event opened(const std::string& policy, const std::string& price, const std::string& shares,
                  const std::string& queue_ahead) {
  return log::Event{log::Level::Info,
                    "korrin::maker",
                    "opened conservative maker simulation",
                    {{"market", "market"},
                     {"side", "NO"},
                     {"policy", policy},
                     {"price", price},
                     {"shares", shares},
                     {"queue_ahead", queue_ahead}}};
}

// The ledger holds one snapshot of market "market" with a NO signal of 5 USD; the token
// "token-no" is that market's NO side.
class PlaceTest : public store::testing::StoreTest {
 protected:
  PlaceTest() {
    // This runs in the constructor, so the base fixture must have its store open before the test's
    // SetUp stage.
    signal(5.0);
    assets.emplace("token-no", AssetMeta{"market", edge::Side::No});
    // The other side of the same market. The signal is for NO, so the orders expected below are on
    // "token-no" only.
    assets.emplace("token-yes", AssetMeta{"market", edge::Side::Yes});
  }

  void signal(double usd) {
    store::Snapshot s = snapshot("ev", "20°C", 0.30, 0.32);
    s.market_id = "market";
    s.signal_side = edge::Side::No;
    // Orders do not take this price but follow the book: with a best bid of 0.123, "join" is
    // placed at 0.123.
    s.signal_price = 0.68;
    // The stake, from which an order's shares follow as stake divided by price.
    s.signal_usd = usd;
    must(store.insert_snapshot(s));
  }

  // Returns how many orders this call opened. A test that expects an error calls place_candidates
  // directly instead, to look at the result itself.
  std::uint64_t place() { return must(place_candidates(store, assets, books)); }

  // Reads all orders as text in the order they were inserted, so back() is the latest one.
  Rows orders() {
    return db.rows(
        "SELECT policy, token_id, side, price, queue_ahead, expires_ts FROM maker_sim_orders "
        "ORDER BY id");
  }

  AssetMap assets;
  BookMap books;
  log::CapturingSink logs;
};

TEST_F(PlaceTest, JoinsFirstAndImprovesOnlyWithRoomBelowTheAsk) {
  BookState& book = books["token-no"];
  // These 12 shares already rest at the price "join" takes, so they become its queue ahead.
  book.update_bid("0.68", 12.0);

  EXPECT_EQ(place(), 1u);  // no ask: "improve" has nothing to stay below
  EXPECT_EQ(orders(),
            (Rows{{"join", "token-no", "NO", "0.68", "12.0", "2026-07-01T12:30:00+00:00"}}));
  // 5 / 0.68 is about 7.353. The ledger keeps the full value, while the log line below shows 7.35.
  EXPECT_DOUBLE_EQ(db.real("SELECT shares FROM maker_sim_orders"), 5.0 / 0.68);
  EXPECT_EQ(logs.events(), std::vector<log::Event>{opened("join", "0.680", "7.35", "12.00")});

  book.update_ask("0.69", 5.0);
  EXPECT_EQ(place(), 0u);  // "join" is open; 0.69 would lock the book

  // The ask at 0.69 has to go first, or it would remain the lowest ask and still block "improve".
  book.update_ask("0.69", 0.0);
  book.update_ask("0.71", 5.0);
  // Moves the expiry of the next order from 12:30 to 12:31, which shows that it counts from the
  // time of placement.
  clock.advance(1min);
  EXPECT_EQ(place(), 1u);
  // 0.68 + 0.01 is now below the ask at 0.71. Nobody rests at 0.69 yet, so the queue ahead is
  // zero.
  EXPECT_EQ(orders().back(), (std::vector<std::string>{"improve", "token-no", "NO", "0.69", "0.0",
                                                       "2026-07-01T12:31:00+00:00"}));
  EXPECT_DOUBLE_EQ(db.real("SELECT shares FROM maker_sim_orders WHERE policy = 'improve'"),
                   5.0 / 0.69);
  EXPECT_EQ(logs.events().back(), opened("improve", "0.690", "7.25", "0.00"));

  // Both policies now have an open order, so a further call opens and logs nothing.
  EXPECT_EQ(place(), 0u);
  EXPECT_EQ(logs.events().size(), 2u);
}

TEST_F(PlaceTest, CandidatesWithoutAQuotableBookOpenNothing) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, double>> bids;
    std::vector<std::pair<const char*, double>> asks;
    bool has_book = true;
  };
  // Each case rules out both policies. With the bid at 1, the ask of 1.5 leaves room, so the price
  // itself is what stops the order. In the last case "nan" ranks above 0.68 and becomes the best
  // bid.
  const Case cases[] = {
      {"no book for the token", {}, {}, false},
      {"no bids", {}, {{"0.70", 5.0}}},
      {"no bid that reads as a price", {{"abc", 5.0}}, {{"0.70", 5.0}}},
      {"a bid at 1", {{"1", 5.0}}, {{"1.5", 5.0}}},
      {"a negative bid", {{"-0.2", 5.0}}, {{"0.70", 5.0}}},
      {"a bid of 0 and no ask", {{"0", 5.0}}, {}},
      {"a bid that is not a number", {{"0.68", 5.0}, {"nan", 5.0}}, {{"0.70", 5.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    books.clear();
    if (c.has_book) {
      // The lookup creates the entry even when no levels follow, which keeps an empty book apart
      // from no book at all.
      BookState& book = books["token-no"];
      for (const auto& [price, size] : c.bids) book.update_bid(price, size);
      for (const auto& [price, size] : c.asks) book.update_ask(price, size);
    }
    EXPECT_EQ(place(), 0u);
  }
  EXPECT_TRUE(orders().empty());
  EXPECT_TRUE(logs.events().empty());
}

TEST_F(PlaceTest, ImprovedPricesRoundToThreeDecimalsAndStayBelowOne) {
  struct Case {
    const char* bid;
    const char* ask;
    Rows placed;  // policy, price
  };
  // "improve" adds 0.01 and rounds: 0.4449 gives 0.4549, then 0.455, while "join" keeps 0.4449 as
  // it is. For 0.123 the result 0.133 is too close to an ask of 0.1330000005 but fits below 0.134.
  const Case cases[] = {
      {"0.4449", "0.50", {{"join", "0.4449"}, {"improve", "0.455"}}},
      {"0.123", "0.1330000005", {{"join", "0.123"}}},  // within the tolerance of the ask
      {"0.123", "0.134", {{"join", "0.123"}, {"improve", "0.133"}}},
      {"0.995", "2", {{"join", "0.995"}}},  // 1.005 is never placed
      {"0.989", "2", {{"join", "0.989"}, {"improve", "0.999"}}},
      {"0.72", "0.70", {{"join", "0.72"}}},  // a crossed book: "join" has no guard
      {"0", "0.05", {{"improve", "0.01"}}},  // no "join" at 0: the stake would buy infinite shares
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bid) + " / " + c.ask);
    // An open order blocks another of its policy, so the orders of the previous case have to be
    // cleared.
    db.exec("DELETE FROM maker_sim_orders");
    books.clear();
    books["token-no"].update_bid(c.bid, 3.0);
    books["token-no"].update_ask(c.ask, 3.0);
    place();
    EXPECT_EQ(db.rows("SELECT policy, price FROM maker_sim_orders ORDER BY id"), c.placed);
  }
}

TEST_F(PlaceTest, AnAskThatIsNotANumberLeavesNoRoomToImprove) {
  // "-nan" sorts below every price and hides the real ask at 0.69, which 0.69 would lock.
  books["token-no"].update_bid("0.68", 12.0);
  books["token-no"].update_ask("0.69", 5.0);
  books["token-no"].update_ask("-nan", 5.0);
  // Only "join" opens, as it does not look at the ask. The NaN must not pass for an ask with room
  // above 0.69.
  EXPECT_EQ(place(), 1u);
  EXPECT_EQ(db.text("SELECT group_concat(policy) FROM maker_sim_orders"), "join");
}

TEST_F(PlaceTest, NonPositiveStakesAreSkipped) {
  // Removes the fixture's 5 USD signal, which would open orders on this book.
  db.exec("DELETE FROM snapshots");
  signal(0.0);
  books["token-no"].update_bid("0.68", 12.0);
  // The ask is far enough away for both policies, so the stake is the only reason left to place
  // nothing.
  books["token-no"].update_ask("0.75", 12.0);
  EXPECT_EQ(place(), 0u);
  signal(-5.0);
  EXPECT_EQ(place(), 0u);
  EXPECT_TRUE(orders().empty());
}

TEST_F(PlaceTest, ALedgerErrorStopsThePlacementAndKeepsWhatWasRecorded) {
  books["token-no"].update_bid("0.68", 12.0);
  books["token-no"].update_ask("0.75", 12.0);
  // Makes SQLite refuse only the "improve" insert. ABORT undoes that one statement, so the "join"
  // row written before it stays.
  db.exec(
      "CREATE TRIGGER refuse_improve BEFORE INSERT ON maker_sim_orders "
      "WHEN NEW.policy = 'improve' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const auto result = place_candidates(store, assets, books);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "refused");
  EXPECT_EQ(db.text("SELECT group_concat(policy) FROM maker_sim_orders"), "join");
  // Only the recorded order was logged; the refused one left no event.
  EXPECT_EQ(logs.events().size(), 1u);

  // Without the table, the very first step that touches the orders fails, and that too has to come
  // back as an error.
  db.exec("DROP TABLE maker_sim_orders");
  EXPECT_FALSE(place_candidates(store, assets, books).has_value());
}

}  // namespace
}  // namespace korrin::maker
