// Simulated maker quotes: candidates, orders, conservative fills behind the queue, expiry and
// the counts by status.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "korrin/config.h"
#include "korrin/maker.h"
#include "korrin/store.h"
#include "support/store_fixture.h"

namespace korrin::store {
namespace {

using namespace std::chrono_literals;
using testing::must;
using Rows = std::vector<std::vector<std::string>>;

// One snapshot of event "ev", market "market": bid 0.40 and ask 0.44 of 20 shares each, a NO
// signal at 0.56 with a stake of 5 USD.
class MakerTest : public testing::StoreTest {
 protected:
  // Snapshots from this helper share the event "ev" and the signal price 0.56, so tests tell
  // candidates apart only by market and side. YES snapshots carry the same 0.56.
  static Snapshot signalled(const std::string& market, edge::Side side, double usd = 5.0) {
    Snapshot s = snapshot("ev", "20°C", 0.40, 0.44);
    s.market_id = market;
    s.best_bid = 0.40;
    s.best_ask = 0.44;
    s.best_bid_size = 20.0;
    s.best_ask_size = 20.0;
    s.signal_side = side;
    s.signal_price = 0.56;
    s.signal_usd = usd;
    return s;
  }

  // The setup snapshot and its "join" order on "token-no" at 0.50 for 10 shares behind
  // `queue_ahead`, living 30 minutes.
  void record_join(double queue_ahead) {
    // Needs a ledger where no other pair is a "join" candidate, since exactly one is expected. A
    // failed ASSERT here returns from this helper only, and the calling test runs on.
    must(store.insert_snapshot(signalled("market", edge::Side::No)));
    const auto candidates = must(store.maker_candidates(20, "join"));
    ASSERT_EQ(candidates.size(), 1u);
    candidate = candidates[0];
    ASSERT_TRUE(must(store.insert_maker_sim_order(
        candidate, {"token-no", "join", 0.50, 10.0, queue_ahead, 30})));
  }

  // Returns how many orders this sale completed, not how many it touched: a partial fill gives 0,
  // so tests check progress() as well. Passing std::nullopt sends a trade without a venue time.
  std::uint64_t sell(double price, double size, std::optional<std::string_view> at = "t-venue") {
    return must(store.apply_maker_trade(
        {"token-no", price, size, "SELL", at ? std::optional<std::string>(*at) : std::nullopt}));
  }

  // status, traded_at_or_through, filled_shares of the order `id`.
  Rows progress(std::int64_t id = 1) {
    // The default id of 1 is the first order in a fresh ledger, which is the one record_join
    // writes. Values come back as text: a REAL 10 as "10.0" and a NULL as "NULL".
    return db.rows(
        "SELECT status, traded_at_or_through, filled_shares FROM maker_sim_orders WHERE id = " +
        std::to_string(id));
  }

  // Sorted so that expectations do not depend on the order in which candidates are returned.
  static std::vector<std::int64_t> ids(std::vector<MakerCandidate> candidates) {
    std::vector<std::int64_t> out;
    for (const auto& c : candidates) out.push_back(c.snapshot_id);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Set by record_join, for tests that place a second order from the same snapshot under another
  // policy.
  MakerCandidate candidate;
};

// A slug is reported while a filled quote of the event has no settlement row. Storing the
// settlement is enough to drop it; the quote itself is not touched here.
TEST_F(MakerTest, FilledQuotesWaitForTheirEventsWinner) {
  record_join(0.0);
  EXPECT_TRUE(must(store.unsettled_maker_slugs()).empty());  // an open quote holds nothing
  // With nothing queued ahead, 10 shares sold at the bid complete the order of 10 at once.
  ASSERT_EQ(sell(0.50, 10.0), 1u);
  EXPECT_EQ(must(store.unsettled_maker_slugs()), std::vector<std::string>{"ev"});
  ASSERT_TRUE(must(store.insert_settlement({.event_slug = "ev",
                                            .city = "Test",
                                            .kind = gamma::ExtremeKind::Highest,
                                            .target_date = "2000-01-01",
                                            .winning_bucket = "20°C"})));
  EXPECT_TRUE(must(store.unsettled_maker_slugs()).empty());
}

// SELECT * pins the whole row, so adding or reordering a column of maker_sim_orders changes this
// expectation. The expiry is the store's clock plus the lifetime: 12:00 + 30 minutes = 12:30.
TEST_F(MakerTest, RecordsTheCandidateWithItsLifetime) {
  record_join(20.0);
  EXPECT_EQ(candidate, (MakerCandidate{1, "ev", "market", edge::Side::No, 5.0}));
  EXPECT_EQ(db.rows("SELECT * FROM maker_sim_orders"),
            (Rows{{"1", "1", "2026-07-01T12:00:00+00:00", "2026-07-01T12:30:00+00:00", "ev",
                   "market", "token-no", "NO", "0.5", "10.0", "20.0", "0.0", "open", "NULL", "NULL",
                   "join", "0.0", "NULL"}}));
  EXPECT_EQ(must(store.maker_summary()), (MakerSummary{1, 0, 0}));
}

// At the bid, the fill is what has traded there so far minus the queue, never below 0 and never
// above the order's size.
TEST_F(MakerTest, SalesAtTheBidFillOnlyBeyondTheQueue) {
  record_join(20.0);
  // A buy is not counted towards the queue either, even at exactly the bid and for 100 shares.
  EXPECT_EQ(must(store.apply_maker_trade({"token-no", 0.50, 100.0, "BUY", "t0"})), 0u);
  EXPECT_EQ(progress(), (Rows{{"open", "0.0", "0.0"}}));

  // 15 traded against 20 ahead leaves nothing for the order, but the 15 is stored, so the next
  // sale adds to it.
  EXPECT_EQ(sell(0.50, 15.0), 0u);
  EXPECT_EQ(progress(), (Rows{{"open", "15.0", "0.0"}}));
  EXPECT_EQ(must(store.maker_summary()), (MakerSummary{1, 0, 0}));

  clock.advance(2min);
  EXPECT_EQ(sell(0.50, 15.0), 1u);  // 30 traded, 10 beyond the queue
  EXPECT_EQ(must(store.maker_summary()), (MakerSummary{0, 1, 0}));
  // The two times have different sources: filled_ts is the store's clock, moved to 12:02 above,
  // while fill_exchange_ts is the text that came with the trade.
  EXPECT_EQ(db.rows("SELECT status, traded_at_or_through, filled_shares, filled_ts, "
                    "fill_exchange_ts FROM maker_sim_orders"),
            (Rows{{"filled", "30.0", "10.0", "2026-07-01T12:02:00+00:00", "t-venue"}}));
  // A filled order takes no further trade.
  EXPECT_EQ(sell(0.40, 50.0), 0u);
  EXPECT_EQ(progress(), (Rows{{"filled", "30.0", "10.0"}}));
}

// A sale below the bid must have used up the bid's level first, so its size goes straight to
// filled_shares. The traded count, which is compared with the queue, stays at 0.0.
TEST_F(MakerTest, SalesThroughTheBidFillWholeWhateverTheQueue) {
  record_join(20.0);
  EXPECT_EQ(sell(0.49, 4.0), 0u);
  EXPECT_EQ(progress(), (Rows{{"open", "0.0", "4.0"}}));
  EXPECT_EQ(sell(0.48, 7.0, std::nullopt), 1u);  // 4 + 7, capped at 10
  EXPECT_EQ(must(store.maker_summary()), (MakerSummary{0, 1, 0}));
  // A trade without a venue time still fills the order and leaves fill_exchange_ts NULL.
  EXPECT_EQ(db.rows("SELECT traded_at_or_through, filled_shares, fill_exchange_ts "
                    "FROM maker_sim_orders"),
            (Rows{{"0.0", "10.0", "NULL"}}));
}

// The same sales under each fill rule: 10 shares at 0.50 behind a queue of 20.
TEST_F(MakerTest, FillRulesMoveTheQueueAheadOnly) {
  struct Case {
    const char* name;
    // The first value lets a sale at the bid fill the order whole; the second is the share of the
    // recorded queue still counted as ahead. With 0.5, 20 * 0.5 = 10 are ahead, so 15 traded fill
    // 5. With 0.0, all 15 reach the order, capped at 10.
    FillRule rule;
    Rows after_15_at_bid;  // status, traded_at_or_through, filled_shares
  };
  const Case cases[] = {
      {"behind: 15 of the 20 ahead traded", {}, {{"open", "15.0", "0.0"}}},
      {"half the queue cancelled: 5 beyond the 10 left", {false, 0.5}, {{"open", "15.0", "5.0"}}},
      {"whole queue cancelled", {false, 0.0}, {{"filled", "15.0", "10.0"}}},
      {"at touch: any sale at the bid fills whole", {true, 0.0}, {{"filled", "15.0", "10.0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An open order left by the previous case would hide the pair from the "join" policy, and
    // record_join would find no candidate.
    db.exec("DELETE FROM maker_sim_orders");
    db.exec("DELETE FROM snapshots");
    record_join(20.0);
    EXPECT_EQ(must(store.apply_maker_trade({"token-no", 0.51, 50.0, "SELL", "t0"}, c.rule)), 0u)
        << "a sale above the bid reaches no order under any rule";
    // The returned count differs between the cases, so the row is compared instead.
    must(store.apply_maker_trade({"token-no", 0.50, 15.0, "SELL", "t1"}, c.rule));
    EXPECT_EQ(db.rows("SELECT status, traded_at_or_through, filled_shares FROM maker_sim_orders"),
              c.after_15_at_bid);
    // What is stored is the queue observed, whatever the rule.
    EXPECT_EQ(db.rows("SELECT queue_ahead FROM maker_sim_orders"), (Rows{{"20.0"}}));
  }
}

// The rule stores the part of the queue that stays, the config the part that cancels: 1 - 0.25 =
// 0.75. A default config keeps the whole queue, 1.0.
TEST(MakerFillRule, FollowsTheConfiguredQueueModel) {
  config::Config c;
  EXPECT_EQ(maker::fill_rule(c), (FillRule{false, 1.0}));
  c.maker_queue_model = config::QueueModel::Proportional;
  c.maker_queue_cancel_fraction = 0.25;
  EXPECT_EQ(maker::fill_rule(c), (FillRule{false, 0.75}));
  c.maker_queue_model = config::QueueModel::AtTouch;
  // The cancel fraction is still 0.25 in the config here, yet the rule holds 0.0: this model does
  // not use it.
  EXPECT_EQ(maker::fill_rule(c), (FillRule{true, 0.0}));
}

// Expiry changes the status and leaves the 6 shares already filled in place, so an expired order
// can still hold a position.
TEST_F(MakerTest, ExpiryKeepsAPartialFill) {
  record_join(0.0);
  EXPECT_EQ(sell(0.50, 6.0), 0u);
  EXPECT_EQ(progress(), (Rows{{"open", "6.0", "6.0"}}));
  EXPECT_EQ(must(store.expire_maker_orders()), 0u);  // not yet due

  // The due time is moved into the past in the table itself, so the clock stays where it was.
  db.exec("UPDATE maker_sim_orders SET expires_ts = '2000-01-01T00:00:00+00:00'");
  EXPECT_EQ(must(store.expire_maker_orders()), 1u);
  EXPECT_EQ(progress(), (Rows{{"expired", "6.0", "6.0"}}));
  // The three counts are open, filled and expired. A partly filled order that ran out counts only
  // as expired.
  EXPECT_EQ(must(store.maker_summary()), (MakerSummary{0, 0, 1}));
  // Final: a late trade does not revive it, a second expiry counts nothing.
  EXPECT_EQ(sell(0.40, 50.0), 0u);
  EXPECT_EQ(progress(), (Rows{{"expired", "6.0", "6.0"}}));
  EXPECT_EQ(must(store.expire_maker_orders()), 0u);
}

// Only expire_maker_orders ends an order. apply_maker_trade goes by the status and not by
// expires_ts, so the order of the two calls decides: a trade applied first fills a due order, and
// the expiry then finds nothing open.
TEST_F(MakerTest, AnOrderPastItsExpiryStillFillsUntilExpired) {
  record_join(0.0);
  clock.advance(30min);  // exactly due
  EXPECT_EQ(sell(0.50, 10.0), 1u);
  EXPECT_EQ(must(store.expire_maker_orders()), 0u);
  EXPECT_EQ(must(store.maker_summary()), (MakerSummary{0, 1, 0}));
}

// The due instant is included: an order expires when the clock equals expires_ts. One nanosecond
// earlier it must stay open, so the comparison may not round the current time up.
TEST_F(MakerTest, ExpiryIsDueAtItsInstant) {
  record_join(0.0);
  clock.advance(30min - 1ns);
  EXPECT_EQ(must(store.expire_maker_orders()), 0u);
  clock.advance(1ns);
  EXPECT_EQ(must(store.expire_maker_orders()), 1u);
}

// An open order hides its market and side only from its own policy, so the same snapshot can carry
// one "join" and one "improve" order.
TEST_F(MakerTest, PoliciesAreDeduplicatedIndependently) {
  record_join(20.0);
  EXPECT_TRUE(must(store.maker_candidates(20, "join")).empty());
  EXPECT_EQ(must(store.maker_candidates(20, "improve")), std::vector<MakerCandidate>{candidate});

  EXPECT_TRUE(
      must(store.insert_maker_sim_order(candidate, {"token-no", "improve", 0.51, 9.8, 0.0, 30})));
  // A second order for the same snapshot and policy returns false rather than an error, and the
  // first one stays as written: 0.51 for 9.8 shares, not 0.52 for 9.0.
  EXPECT_FALSE(
      must(store.insert_maker_sim_order(candidate, {"token-no", "improve", 0.52, 9.0, 0.0, 30})));
  EXPECT_EQ(db.rows("SELECT policy, price, shares FROM maker_sim_orders ORDER BY id"),
            (Rows{{"join", "0.5", "10.0"}, {"improve", "0.51", "9.8"}}));
  EXPECT_TRUE(must(store.maker_candidates(20, "improve")).empty());
}

// Reading several policies at once must give what separate reads give, in the order the policies
// were passed.
TEST_F(MakerTest, OneReadForSeveralPoliciesGivesEachPolicysCandidates) {
  record_join(20.0);  // "market" NO holds an open join order
  must(store.insert_snapshot(signalled("other", edge::Side::Yes)));
  const auto other = must(store.maker_candidates(20, "improve"));
  ASSERT_EQ(other.size(), 2u);
  // The order of the two candidates is not relied on, so the YES one is picked by its market.
  must(store.insert_maker_sim_order(other[0].market_id == "other" ? other[0] : other[1],
                                    {"token-yes", "improve", 0.45, 10.0, 0.0, 30}));

  // Each policy holds an open order on one of the two pairs; "none" holds neither.
  const std::vector<std::string_view> policies{"join", "improve", "join", "none"};
  // "join" is left with "other", "improve" with "market", and "none" with both. "join" is listed
  // twice to show that a repeated policy gets its own full entry each time.
  const std::size_t sizes[] = {1, 1, 1, 2};
  const auto together = must(store.maker_candidates(20, policies));
  ASSERT_EQ(together.size(), policies.size());
  for (std::size_t i = 0; i < policies.size(); ++i) {
    SCOPED_TRACE(policies[i]);
    EXPECT_EQ(together[i], must(store.maker_candidates(20, policies[i])));
    EXPECT_EQ(together[i].size(), sizes[i]);
  }
  EXPECT_TRUE(must(store.maker_candidates(20, std::vector<std::string_view>{})).empty());
}

// Insertion has three outcomes to keep apart: true for written, false for a duplicate, and an
// error when the database refuses the row. SQLite turns a NaN into NULL, which ends here as a
// constraint error.
TEST_F(MakerTest, AValueTheLedgerCannotHoldIsAnErrorNotADuplicate) {
  must(store.insert_snapshot(signalled("market", edge::Side::No)));
  const auto c = must(store.maker_candidates(20, "join")).at(0);
  const auto nan = std::numeric_limits<double>::quiet_NaN();
  const auto refused = store.insert_maker_sim_order(c, {"token-no", "join", nan, 10.0, 0.0, 30});
  ASSERT_FALSE(refused.has_value());
  // The low byte of an extended SQLite result code is the primary code, so the mask accepts any
  // kind of constraint failure. A missing code becomes 0 and fails the check.
  EXPECT_EQ(refused.error().sqlite_code.value_or(0) & 0xff, SQLITE_CONSTRAINT);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM maker_sim_orders"), 0);
}

// All cases run against the same open order, so a trade that left a trace would also show in the
// cases after it.
TEST_F(MakerTest, TradesThatChangeNothing) {
  record_join(0.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double price;
    double size;
    const char* side;
  };
  // The negative size is offered below the bid, where a size goes straight into the fill. Both NaN
  // cases matter because every ordered comparison with NaN is false, so a check written the wrong
  // way round would let them through.
  const Case cases[] = {
      {"a buy", 0.50, 100.0, "BUY"},
      {"a sale above the bid", 0.51, 5.0, "SELL"},
      {"a zero size", 0.50, 0.0, "SELL"},
      {"a negative size", 0.40, -5.0, "SELL"},
      {"a size not a number", 0.50, nan, "SELL"},
      {"a price not a number", nan, 5.0, "SELL"},
      {"another side text", 0.40, 5.0, "SELLS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        must(store.apply_maker_trade({"token-no", c.price, c.size, std::string(c.side), "t"})), 0u);
    // A returned 0 alone would not prove much, since a partial fill also returns 0.
    EXPECT_EQ(progress(), (Rows{{"open", "0.0", "0.0"}}));
  }
  // Just within the tolerance of the bid counts as at the bid.
  EXPECT_EQ(sell(0.50 + 1e-10, 1.0), 0u);
  // The order now holds 1 share, so the lower-case sale of 9 below completes it at exactly 10.
  EXPECT_EQ(progress(), (Rows{{"open", "1.0", "1.0"}}));
  // The side is compared ignoring case.
  EXPECT_EQ(must(store.apply_maker_trade({"token-no", 0.50, 9.0, "sell", std::nullopt})), 1u);
}

// Simulated orders do not compete for volume: one sale of 10 shares fills two orders of 10 each.
// Only the token links a trade to orders, so the YES order at the same price is left alone.
TEST_F(MakerTest, OneSaleIsOfferedInFullToEveryOpenOrderOfTheToken) {
  record_join(0.0);
  must(store.insert_maker_sim_order(candidate, {"token-no", "improve", 0.51, 10.0, 0.0, 30}));
  must(store.insert_snapshot(signalled("other", edge::Side::Yes)));
  const auto other = must(store.maker_candidates(20, "join")).at(0);
  must(store.insert_maker_sim_order(other, {"token-yes", "join", 0.50, 10.0, 0.0, 30}));

  EXPECT_EQ(sell(0.50, 10.0), 2u);  // at the join bid, through the improved one
  EXPECT_EQ(db.rows("SELECT token_id, policy, status, filled_shares FROM maker_sim_orders "
                    "ORDER BY id"),
            (Rows{{"token-no", "join", "filled", "10.0"},
                  {"token-no", "improve", "filled", "10.0"},
                  {"token-yes", "join", "open", "0.0"}}));
}

// Ids follow the order of insertion, and the numbers in the comments below are those ids. Snapshot
// 1 is taken at 12:00, the others at 12:01, and the reads happen at 12:21.
TEST_F(MakerTest, CandidatesAreTheLatestSignalledSnapshotPerMarketAndSide) {
  must(store.insert_snapshot(signalled("old", edge::Side::Yes)));  // 1: falls out of the window
  clock.advance(1min);
  must(store.insert_snapshot(signalled("a", edge::Side::Yes)));  // 2: replaced by 4
  Snapshot quiet = signalled("quiet", edge::Side::Yes);
  quiet.signal_side.reset();
  must(store.insert_snapshot(quiet));                            // 3: no signal
  must(store.insert_snapshot(signalled("a", edge::Side::Yes)));  // 4
  must(store.insert_snapshot(signalled("a", edge::Side::No)));   // 5: the other side
  must(store.insert_snapshot(signalled("b", edge::Side::No)));   // 6
  Snapshot unstaked = signalled("c", edge::Side::No);
  unstaked.signal_usd.reset();
  must(store.insert_snapshot(unstaked));  // 7: no stake to read
  // A snapshot without a market cannot be matched to a market and side, so 6 drops out.
  db.exec("UPDATE snapshots SET market_id = NULL WHERE id = 6");
  clock.advance(20min);

  // A window of 20 minutes starts at 12:01 and includes that instant, so 4 and 5 remain. With 21
  // minutes it starts at 12:00 and takes in 1 as well.
  EXPECT_EQ(ids(must(store.maker_candidates(20, "join"))), (std::vector<std::int64_t>{4, 5}));
  EXPECT_EQ(ids(must(store.maker_candidates(21, "join"))), (std::vector<std::int64_t>{1, 4, 5}));
  EXPECT_TRUE(must(store.maker_candidates(0, "join")).empty());
}

// The candidates of one read are reused by the next while nothing could change them; every
// change in between shows at the next read all the same.
TEST_F(MakerTest, CandidatesFollowEveryChangeBetweenReads) {
  struct Case {
    const char* name;
    // Runs between two reads of the same window. An ASSERT inside one of these lambdas leaves only
    // the lambda, and the read after it still takes place.
    std::function<void()> change;
    std::vector<std::int64_t> want;  // after the change; before it: {1, 2}
  };
  const Case cases[] = {
      {"nothing", [] {}, {1, 2}},
      {"the window passes the first snapshot", [this] { clock.advance(11min); }, {2}},
      {"the window reaches the first snapshot's last instant",
       [this] { clock.advance(10min); },
       {1, 2}},
      {"a newer snapshot of a pair",
       [this] { must(store.insert_snapshot(signalled("a", edge::Side::Yes))); },
       {2, 3}},
      {"a quote opens on a pair",
       [this] {
         for (const auto& c : must(store.maker_candidates(20, "join"))) {
           if (c.market_id != "a") continue;
           ASSERT_TRUE(must(store.insert_maker_sim_order(c, {"token", "join", 0.5, 1.0, 0.0, 30})));
         }
       },
       {2}},
      {"another connection writes",
       [this] { db.exec("UPDATE snapshots SET signal_side = NULL WHERE id = 2"); },
       {1}},
      {"a write scope rolls back",
       [this] {
         // The scope ends uncommitted with the lambda. The read inside it sees snapshot 3, and
         // that result must not be reused after the rollback, when 1 is the latest of "a" again.
         auto scope = must(store.begin());
         must(store.insert_snapshot(signalled("a", edge::Side::Yes)));
         EXPECT_EQ(ids(must(store.maker_candidates(20, "join"))),
                   (std::vector<std::int64_t>{2, 3}));
       },
       {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // On an emptied snapshots table ids start again at 1, which the expected ids rely on.
    db.exec("DELETE FROM maker_sim_orders; DELETE FROM snapshots");
    must(store.insert_snapshot(signalled("a", edge::Side::Yes)));  // 1
    // The clock is never set back between cases; only the distance matters. Snapshot 1 is 10
    // minutes old at the first read, so 10 more put it exactly on the edge of the window and 11
    // put it outside.
    clock.advance(10min);
    must(store.insert_snapshot(signalled("b", edge::Side::Yes)));  // 2
    // This read is the one whose result could be reused, so it has to come before the change.
    ASSERT_EQ(ids(must(store.maker_candidates(20, "join"))), (std::vector<std::int64_t>{1, 2}));
    c.change();
    EXPECT_EQ(ids(must(store.maker_candidates(20, "join"))), c.want);
  }
}

// Only an open order hides its pair. Once the quote is filled, the next snapshot of the same
// market and side is offered to the same policy again.
TEST_F(MakerTest, AFilledOrderNoLongerHidesItsPair) {
  record_join(0.0);
  EXPECT_EQ(sell(0.40, 10.0), 1u);
  clock.advance(1min);
  must(store.insert_snapshot(signalled("market", edge::Side::No)));
  EXPECT_EQ(ids(must(store.maker_candidates(20, "join"))), (std::vector<std::int64_t>{2}));
}

TEST_F(MakerTest, SummaryIgnoresOtherStatusesAndFailsOnAnUnreadableRow) {
  record_join(0.0);
  // Written with plain SQL to get a status other than the three that the summary counts.
  db.exec(
      "INSERT INTO maker_sim_orders (source_snapshot_id, created_ts, expires_ts, event_slug, "
      "market_id, token_id, side, price, shares, queue_ahead, status) VALUES "
      "(9, 't', 't', 'ev', 'm', 'tok', 'NO', 0.5, 1, 0, 'cancelled')");
  EXPECT_EQ(must(store.maker_summary()), (MakerSummary{1, 0, 0}));
  // The status is now a blob instead of text. The summary then fails as a whole, rather than
  // leaving the row out and returning a count that is too low.
  db.exec("UPDATE maker_sim_orders SET status = x'6f70656e' WHERE status = 'cancelled'");
  const auto summary = store.maker_summary();
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error().sqlite_code, SQLITE_MISMATCH);
}

}  // namespace
}  // namespace korrin::store
