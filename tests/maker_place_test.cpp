// Simulated maker quotes placed on recent signals under the "join" and "improve" policies.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "korrin/log.h"
#include "korrin/maker.h"
#include "korrin/store.h"
#include "support/store_fixture.h"

namespace korrin::maker {
namespace {

using namespace std::chrono_literals;
using store::testing::must;
using Rows = std::vector<std::vector<std::string>>;

// The parameters are the log's own text, already rounded, so a match pins the formatting too:
// three decimals for the price, two for shares and queue. A stake of 5 at 0.68 buys 7.3529 shares
// and must appear as "7.35".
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
  // The base class has already built `store` when this body runs, so the signal can be written
  // here. The map leads from a token id to its market and side, which is how a signal on NO finds
  // the book of "token-no".
  PlaceTest() {
    signal(5.0);
    assets.emplace("token-no", AssetMeta{"market", edge::Side::No});
    assets.emplace("token-yes", AssetMeta{"market", edge::Side::Yes});
  }

  // Adds a snapshot beside those already there, so a test that needs another stake first deletes
  // the constructor's row. A quote divides `usd` by its own price, not by `signal_price`, to get
  // its shares.
  void signal(double usd) {
    store::Snapshot s = snapshot("ev", "20°C", 0.30, 0.32);
    s.market_id = "market";
    s.signal_side = edge::Side::No;
    s.signal_price = 0.68;
    s.signal_usd = usd;
    must(store.insert_snapshot(s));
  }

  // Passes no tick map, so the listing's tick applies or, failing that, one cent. The count of
  // prices refused for lying off the tick is dropped here; tests that need it call
  // place_candidates themselves.
  std::uint64_t place() { return must(place_candidates(store, assets, books)).opened; }

  // Ordering by id shows the sequence of placement, and `back()` is then the newest order.
  Rows orders() {
    return db.rows(
        "SELECT policy, token_id, side, price, queue_ahead, expires_ts FROM maker_sim_orders "
        "ORDER BY id");
  }

  AssetMap assets;
  BookMap books;
  // No test hands this to place_candidates; being alive is enough for it to receive the events.
  // They add up over a whole test, so the size checks count every placement so far.
  log::CapturingSink logs;
};

TEST_F(PlaceTest, JoinsFirstAndImprovesOnlyWithRoomBelowTheAsk) {
  BookState& book = books["token-no"];
  // The size of 12 at the best bid becomes the queue ahead of a "join" order, which rests behind
  // it at the same price.
  book.update_bid("0.68", 12.0);

  EXPECT_EQ(place(), 1u);  // no ask: "improve" has nothing to stay below
  EXPECT_EQ(orders(),
            (Rows{{"join", "token-no", "NO", "0.68", "12.0", "2026-07-01T12:30:00+00:00"}}));
  // The ledger keeps the unrounded quotient; only the log line is shortened to two decimals.
  EXPECT_DOUBLE_EQ(db.real("SELECT shares FROM maker_sim_orders"), 5.0 / 0.68);
  EXPECT_EQ(logs.events(), std::vector<log::Event>{opened("join", "0.680", "7.35", "12.00")});

  book.update_ask("0.69", 5.0);
  EXPECT_EQ(place(), 0u);  // "join" is open; 0.69 would lock the book

  // A size of 0 takes the level out of the book. If 0.69 stayed, it would still be the best ask
  // and go on blocking "improve" at 0.68 + 0.01.
  book.update_ask("0.69", 0.0);
  book.update_ask("0.71", 5.0);
  // The later time gives the new order its own expiry, 12:31 instead of 12:30, so expiry follows
  // the moment of placement and not the signal.
  clock.advance(1min);
  EXPECT_EQ(place(), 1u);
  // The queue is 0 because 0.69 is a new best bid: nobody rests there yet.
  EXPECT_EQ(orders().back(), (std::vector<std::string>{"improve", "token-no", "NO", "0.69", "0.0",
                                                       "2026-07-01T12:31:00+00:00"}));
  EXPECT_DOUBLE_EQ(db.real("SELECT shares FROM maker_sim_orders WHERE policy = 'improve'"),
                   5.0 / 0.69);
  EXPECT_EQ(logs.events().back(), opened("improve", "0.690", "7.25", "0.00"));

  // Both policies now have an open order for this signal, so a further pass neither inserts nor
  // logs.
  EXPECT_EQ(place(), 0u);
  EXPECT_EQ(logs.events().size(), 2u);
}

TEST_F(PlaceTest, CandidatesWithoutAQuotableBookOpenNothing) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, double>> bids;
    std::vector<std::pair<const char*, double>> asks;
    // False leaves the token out of the map altogether, which is a different path from a book with
    // no levels.
    bool has_book = true;
  };
  // Where a price is out of range, the ask leaves room so that it cannot be the reason for the
  // refusal: a bid at 1 improves to 1.01, below 1.5, and -0.2 improves to -0.19, below 0.70.
  // Neither may be quoted, as prices must lie between 0 and 1.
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
    // Updates add levels to an existing book, so without this a bid from one case would still be
    // quoted in the next.
    books.clear();
    if (c.has_book) {
      BookState& book = books["token-no"];
      for (const auto& [price, size] : c.bids) book.update_bid(price, size);
      for (const auto& [price, size] : c.asks) book.update_ask(price, size);
    }
    EXPECT_EQ(place(), 0u);
  }
  EXPECT_TRUE(orders().empty());
  EXPECT_TRUE(logs.events().empty());
}

// A signal written while the market still traded stays a candidate for 20 minutes; once the
// listing says the market is closed or takes no orders, no quote rests on it.
TEST_F(PlaceTest, AMarketThatNoLongerTradesGetsNoQuote) {
  books["token-no"].update_bid("0.68", 12.0);
  // With 0.69 below 0.71 both policies have room, which leaves `tradable` as the only cause of the
  // 0 below.
  books["token-no"].update_ask("0.71", 5.0);
  assets["token-no"].tradable = false;
  EXPECT_EQ(place(), 0u);
  EXPECT_TRUE(orders().empty());
  assets["token-no"].tradable = true;
  // The refusal did not use the signal up: once the flag is back, the same row yields both orders.
  EXPECT_EQ(place(), 2u);
}

TEST_F(PlaceTest, QuotesLieOnTheTokensTickAndImproveByOneTick) {
  struct Case {
    const char* name;
    std::optional<double> listed;    // the listing's tick of the market
    std::optional<double> reported;  // the feed's tick of the token
    const char* bid;
    const char* ask;
    Rows placed;  // policy, price, tick
    // Counts refused quotes, not bids: one bid off the tick costs both "join" and "improve", hence
    // 2. Quotes refused because of the ask or the limits 0 and 1 are not counted.
    std::uint64_t off_tick = 0;
  };
  // The tick comes from the feed if known, then from the listing, then defaults to 0.01. An
  // improvement must clear the ask by more than rounding noise: 0.123 + 0.001 = 0.124 is only
  // 5e-10 below 0.1240000005, so it is refused. A bid of 0.9999999995 snaps to 1 and opens
  // nothing, and 0.99 can be joined but not improved to 1.
  const Case cases[] = {
      {"no tick known: one cent",
       {},
       {},
       "0.68",
       "0.71",
       {{"join", "0.68", "0.01"}, {"improve", "0.69", "0.01"}}},
      {"the recorded book without a tick lies off the cent", {}, {}, "0.511", "0.514", {}, 2},
      {"the listing's tick",
       0.001,
       {},
       "0.511",
       "0.514",
       {{"join", "0.511", "0.001"}, {"improve", "0.512", "0.001"}}},
      {"the feed's tick over the listing's",
       0.01,
       0.001,
       "0.511",
       "0.514",
       {{"join", "0.511", "0.001"}, {"improve", "0.512", "0.001"}}},
      {"a coarser tick from the feed leaves the bid off it", 0.001, 0.01, "0.511", "0.514", {}, 2},
      {"a tick that is no decimal", {}, 1.0 / 3.0, "0.5", "0.9", {}, 2},
      {"an improvement within the tolerance of the ask",
       0.001,
       {},
       "0.123",
       "0.1240000005",
       {{"join", "0.123", "0.001"}}},
      {"1 is never placed", {}, {}, "0.99", "2", {{"join", "0.99", "0.01"}}},
      {"up to one tick below 1",
       0.001,
       {},
       "0.998",
       "2",
       {{"join", "0.998", "0.001"}, {"improve", "0.999", "0.001"}}},
      {"a crossed book: join has no guard", {}, {}, "0.72", "0.70", {{"join", "0.72", "0.01"}}},
      {"a bid on the tick of 1", {}, {}, "0.9999999995", "2", {}},
      // No "join" at 0: the stake would buy infinitely many shares.
      {"a bid of 0", {}, {}, "0", "0.05", {{"improve", "0.01", "0.01"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An open order blocks its policy for the same signal, so rows left by one case would suppress
    // the quotes of the next.
    db.exec("DELETE FROM maker_sim_orders");
    assets["token-no"].tick = c.listed;
    TickMap ticks;
    if (c.reported) ticks["token-no"] = *c.reported;
    books.clear();
    books["token-no"].update_bid(c.bid, 3.0);
    books["token-no"].update_ask(c.ask, 3.0);
    const Placement done = must(place_candidates(store, assets, books, ticks));
    EXPECT_EQ(db.rows("SELECT policy, price, tick FROM maker_sim_orders ORDER BY id"), c.placed);
    EXPECT_EQ(done, (Placement{c.placed.size(), c.off_tick}));
  }
}

TEST(OnTick, PricesAreTheDecimalsOfTheirTick) {
  struct Case {
    double price;
    double tick;
    std::int64_t steps;
    // Empty means that on_tick must refuse the price or the tick.
    std::optional<const char*> want;  // the decimal whose double must come out
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Traced: 0.4475 is 179 ticks of 0.0025, one more makes 180, or 0.45. 0.681 is 68.1 ticks of
  // 0.01 and is refused instead of rounded. 1e300 would be 1e302 ticks, far beyond what
  // std::int64_t can count.
  const Case cases[] = {
      {0.511, 0.001, 1, "0.512"},
      {0.68, 0.01, 0, "0.68"},
      {0.6800000000001, 0.01, 0, "0.68"},  // within 1e-9 of the tick
      {0.0, 0.01, 1, "0.01"},
      {0.4475, 0.0025, 1, "0.45"},
      {0.4449, 0.0001, 1, "0.445"},
      {0.511, 0.01, 0, std::nullopt},  // off the tick
      {0.681, 0.01, 1, std::nullopt},
      {0.5, 1.0, 0, std::nullopt},  // ticks lie in (0, 1)
      {0.5, 0.0, 0, std::nullopt},
      {0.5, nan, 0, std::nullopt},
      {0.5, 1.0 / 3.0, 0, std::nullopt},  // no decimal of at most 9 places
      {nan, 0.01, 0, std::nullopt},
      {1e300, 0.01, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.price << " + " << c.steps << " x " << c.tick);
    const auto got = on_tick(c.price, c.tick, c.steps);
    if (!c.want) {
      EXPECT_EQ(got, std::nullopt);
      continue;
    }
    // The comparison is exact. Adding 0.001 to 0.511 in floating point need not give the double
    // nearest to 0.512, so the result has to be formed from the decimal.
    EXPECT_EQ(got, parse_decimal(*c.want));
  }
}

TEST(OnTick, CentStepsKeepTheFormerPricesAndFinerTicksGiveTheirDecimals) {
  // Before ticks were read, "improve" bid round((bid + 0.01) * 1000) / 1000: on the cent grid
  // the prices must stay the same doubles, or replays of the same books would differ.
  for (int cents = 0; cents < 100; ++cents) {
    const double bid = *parse_decimal(fmt::format("0.{:02d}", cents));
    SCOPED_TRACE(bid);
    EXPECT_EQ(on_tick(bid, 0.01, 0), bid);
    // At 99 cents the step gives exactly 1. on_tick allows that; keeping 1 out of the orders is
    // left to place_candidates.
    EXPECT_EQ(on_tick(bid, 0.01, 1), std::round((bid + 0.01) * 1000.0) / 1000.0);
  }
  // Stops at 998 because the next price is printed with three digits: 1000 would come out as
  // "0.1000", which is 0.1.
  for (int mills = 0; mills < 999; ++mills) {
    SCOPED_TRACE(mills);
    const double bid = *parse_decimal(fmt::format("0.{:03d}", mills));
    EXPECT_EQ(on_tick(bid, 0.001, 1), parse_decimal(fmt::format("0.{:03d}", mills + 1)));
  }
}

TEST_F(PlaceTest, AnAskThatIsNotANumberLeavesNoRoomToImprove) {
  // "-nan" sorts below every price and hides the real ask at 0.69, which 0.69 would lock.
  books["token-no"].update_bid("0.68", 12.0);
  books["token-no"].update_ask("0.69", 5.0);
  books["token-no"].update_ask("-nan", 5.0);
  // "join" does not look at the ask and still opens. Comparisons with NaN are false, so "improve"
  // must ask whether its price is below the ask, not whether it has reached it.
  EXPECT_EQ(place(), 1u);
  EXPECT_EQ(db.text("SELECT group_concat(policy) FROM maker_sim_orders"), "join");
}

TEST_F(PlaceTest, NonPositiveStakesAreSkipped) {
  // Removes the constructor's 5 USD signal, which would otherwise be quoted on this book and hide
  // the result for the other stakes.
  db.exec("DELETE FROM snapshots");
  signal(0.0);
  books["token-no"].update_bid("0.68", 12.0);
  books["token-no"].update_ask("0.75", 12.0);
  EXPECT_EQ(place(), 0u);
  signal(-5.0);
  EXPECT_EQ(place(), 0u);
  EXPECT_TRUE(orders().empty());
}

TEST_F(PlaceTest, ALedgerErrorStopsThePlacementAndKeepsWhatWasRecorded) {
  books["token-no"].update_bid("0.68", 12.0);
  books["token-no"].update_ask("0.75", 12.0);
  // RAISE(ABORT) undoes only the failing insert, and its text becomes the error message. The
  // trigger spares "join", which is placed first, so the failure comes halfway through one signal.
  db.exec(
      "CREATE TRIGGER refuse_improve BEFORE INSERT ON maker_sim_orders "
      "WHEN NEW.policy = 'improve' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const auto result = place_candidates(store, assets, books);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "refused");
  // The first order survives, and so does its log line: each order stands by itself, with no
  // transaction around the whole pass.
  EXPECT_EQ(db.text("SELECT group_concat(policy) FROM maker_sim_orders"), "join");
  EXPECT_EQ(logs.events().size(), 1u);

  db.exec("DROP TABLE maker_sim_orders");
  EXPECT_FALSE(place_candidates(store, assets, books).has_value());
}

}  // namespace
}  // namespace korrin::maker
