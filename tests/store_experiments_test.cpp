// Shadow policies and cycle experiments with their re-arm state.

#include <gtest/gtest.h>

#include "korrin/store.h"
#include "support/store_fixture.h"

namespace korrin::store {
namespace {

using namespace std::chrono_literals;
using testing::must;
using Rows = std::vector<std::vector<std::string>>;

// Drives the store through shadow orders, which allow one entry per policy and event, and
// experiment orders, which repeat in numbered cycles up to a cap. The helpers pin one experiment
// and one event, so the cycle tests share a single row of experiment_rearms. A cycle runs enter,
// close, quiet observations until armed, then enter again. Results are checked both through the
// store's own reads and through direct SQL, which also shows what a refused call left untouched.
// Expected timestamps follow the fixture's clock, which moves only when a test advances it.
class ExperimentsTest : public testing::StoreTest {
 protected:
  // Returns whether an order was written; a refusal is false, while a store error goes through
  // must. The cap travels with the call, so a test can pass a high one to keep it out of the way.
  bool enter(const std::string& market, std::uint64_t max_cycles = 2) {
    return must(store.insert_experiment_order(
        "shadow_c4", max_cycles, shadow_order("cycle-event", market, edge::Side::Yes)));
  }
  // With the default of zero minutes the second quiet observation arms at once, without moving the
  // clock, because the first one only records the start.
  void observe(bool signal, std::int64_t neutral_minutes = 0) {
    must(store.observe_experiment_rearm("shadow_c4", "cycle-event", signal, neutral_minutes));
  }
  // Index 1 of a row is the armed flag. SQL nulls come back as the text NULL, and the result is
  // empty until the event has a row.
  Rows rearm() {
    return db.rows(
        "SELECT neutral_since, armed, updated_ts FROM experiment_rearms "
        "WHERE experiment = 'shadow_c4' AND event_slug = 'cycle-event'");
  }
  std::int64_t open_experiment_id() {
    const auto rows = must(store.open_experiment_orders("shadow_c4"));
    // An ASSERT cannot be used in a function that returns a value, so an empty list is reported
    // here and 0 is returned.
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? 0 : rows[0].id;
  }
};

TEST_F(ExperimentsTest, ShadowPolicyEntersAnEventOnce) {
  EXPECT_TRUE(
      must(store.insert_shadow_order("shadow_b", shadow_order("event", "m1", edge::Side::No))));
  // The other market does not help: the refusal depends on policy and event.
  EXPECT_FALSE(
      must(store.insert_shadow_order("shadow_b", shadow_order("event", "m2", edge::Side::No))));
  // Another policy is a ledger of its own.
  EXPECT_TRUE(
      must(store.insert_shadow_order("shadow_c", shadow_order("event", "m2", edge::Side::No))));

  const auto b = must(store.open_shadow_orders_by_policy("shadow_b"));
  ASSERT_EQ(b.size(), 1u);
  // The id is copied from the row under test, so the comparison pins the other fields only. The 0
  // after the policy is the cycle number, which shadow orders do not use.
  EXPECT_EQ(b[0], (OpenOrder{Ledger::Shadow, b[0].id, "shadow_b", 0, "event", "Test", "20C",
                             edge::Side::No, 20.0, 10.0, 0.0, 1, 0.0}));
  // The lookup by event spans policies: m1 from shadow_b and m2 from shadow_c.
  EXPECT_EQ(must(store.open_orders_for_event("event")).size(), 2u);

  must(store.settle_order(Ledger::Shadow, b[0].id, 1.2));
  must(store.settle_order(Ledger::Shadow, b[0].id, -5.0));  // already settled: no effect
  EXPECT_TRUE(must(store.open_shadow_orders_by_policy("shadow_b")).empty());
  EXPECT_EQ(db.text("SELECT pnl FROM shadow_orders WHERE policy = 'shadow_b'"), "1.2");
  // Settled is final: the policy never enters the event again.
  EXPECT_FALSE(
      must(store.insert_shadow_order("shadow_b", shadow_order("event", "m3", edge::Side::No))));
}

TEST_F(ExperimentsTest, ShadowCloseIsBookedOnce) {
  NewShadowOrder o = shadow_order("trend-event", "trend-market", edge::Side::Yes);
  o.price = 0.6;
  o.shares = 8.0;
  o.usd = 4.8;
  o.model_prob = 0.5;
  o.market_prob = 0.59;
  o.edge = -0.1;
  o.net_edge = -0.112;
  o.fee_rate = 0.05;
  o.fee_exponent = 1;
  o.entry_fee = 0.048;
  o.signal_value = 0.75;
  ASSERT_TRUE(must(store.insert_shadow_order("shadow_c", o)));
  const std::int64_t id = must(store.open_shadow_orders_by_policy("shadow_c"))[0].id;

  // The two closes happen at 12:01:30 and 12:03:00, so the stored closed_ts tells which one was
  // booked.
  clock.advance(90s);
  EXPECT_TRUE(must(store.close_shadow_order(id, {0.70, 0.8, 0.084, "trend_reversal"})));
  clock.advance(90s);
  EXPECT_FALSE(must(store.close_shadow_order(id, {0.50, -0.8, 0.1, "duplicate"})));
  must(store.settle_order(Ledger::Shadow, id, 4.0));  // a closed order stays closed
  // The entry's signal_value and market_prob are read as well, to show that closing leaves them
  // alone.
  EXPECT_EQ(db.rows("SELECT status, exit_price, pnl, exit_fee, exit_reason, closed_ts, "
                    "signal_value, market_prob FROM shadow_orders"),
            (Rows{{"closed", "0.7", "0.8", "0.084", "trend_reversal", "2026-07-01T12:01:30+00:00",
                   "0.75", "0.59"}}));
}

TEST_F(ExperimentsTest, RoundTripsAreNumberedCappedAndNeedReArming) {
  ASSERT_TRUE(enter("m1"));
  EXPECT_EQ(db.text("SELECT cycle_no FROM experiment_orders WHERE market_id = 'm1'"), "1");
  EXPECT_FALSE(enter("m-while-open"));
  EXPECT_TRUE(must(
      store.close_experiment_order(open_experiment_id(), {0.60, 0.99, 0.06, "trend_reversal"})));
  // Closing ends the cycle but does not arm the event, so a free slot under the cap is not enough.
  EXPECT_FALSE(enter("m-before-neutral"));

  observe(false);
  EXPECT_FALSE(enter("m-one-neutral"));  // the first quiet observation never arms
  observe(false);
  ASSERT_TRUE(enter("m2"));
  const auto open = must(store.open_experiment_orders("shadow_c4"));
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0], (OpenOrder{Ledger::Experiment, open[0].id, "shadow_c4", 2, "cycle-event",
                                "Test", "20C", edge::Side::Yes, 20.0, 10.0, 0.0, 1, 0.0}));
  EXPECT_EQ(rearm()[0][1], "0");  // the entry disarmed the event

  // The two quiet observations that follow arm the event again, which leaves the cap as the reason
  // for the last refusal. Closed orders count towards it.
  must(store.close_experiment_order(open[0].id, {0.6, 1.0, 0.0, "trend_reversal"}));
  observe(false);
  observe(false);
  EXPECT_FALSE(enter("m3"));  // cap of two reached
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM experiment_orders"), 2);
}

TEST_F(ExperimentsTest, ReArmStateMachine) {
  // The first entry needs no re-arm, but it too disarms.
  ASSERT_TRUE(enter("m1", 5));
  // The first entry creates the row itself: no quiet start, disarmed, stamped with the entry time.
  EXPECT_EQ(rearm(), (Rows{{"NULL", "0", "2026-07-01T12:00:00+00:00"}}));
  must(store.close_experiment_order(open_experiment_id(), {0.6, 1.0, 0.0, "exit"}));

  observe(false, 30);  // counting starts
  EXPECT_EQ(rearm(), (Rows{{"2026-07-01T12:00:00+00:00", "0", "2026-07-01T12:00:00+00:00"}}));
  clock.advance(29min);
  observe(false, 30);  // not long enough; the start does not move
  EXPECT_EQ(rearm(), (Rows{{"2026-07-01T12:00:00+00:00", "0", "2026-07-01T12:29:00+00:00"}}));
  clock.advance(1min);
  observe(true, 30);  // a signal restarts the count
  EXPECT_EQ(rearm(), (Rows{{"NULL", "0", "2026-07-01T12:30:00+00:00"}}));
  // Counting restarts at 12:30, so the 30 minutes end at 13:00; the 29 minutes gathered before the
  // signal are lost.
  observe(false, 30);
  clock.advance(30min);
  observe(false, 30);  // exactly the quiet period arms
  EXPECT_EQ(rearm(), (Rows{{"2026-07-01T12:30:00+00:00", "1", "2026-07-01T13:00:00+00:00"}}));
  clock.advance(1min);
  // Only 31 minutes have passed since 12:30, far short of 600, so a recomputed flag would drop to
  // 0.
  observe(false, 600);  // armed stays armed through further quiet observations
  EXPECT_EQ(rearm()[0][1], "1");
  ASSERT_TRUE(enter("m2", 5));
  // Entering clears the quiet start along with the flag, so the next cycle has to count from
  // nothing.
  EXPECT_EQ(rearm(), (Rows{{"NULL", "0", "2026-07-01T13:01:00+00:00"}}));
}

TEST_F(ExperimentsTest, UnreadableQuietStartNeverArms) {
  db.exec(
      "INSERT INTO experiment_rearms VALUES ('shadow_c4', 'cycle-event', 'yesterday', 0, "
      "'2026-07-01T11:00:00+00:00')");
  clock.advance(24h);
  // Zero minutes would be met by a readable start in the past. The bad text is kept and only
  // updated_ts moves.
  observe(false, 0);
  EXPECT_EQ(rearm(), (Rows{{"yesterday", "0", "2026-07-02T12:00:00+00:00"}}));
}

TEST_F(ExperimentsTest, HugeQuietPeriodsDoNotOverflow) {
  // This many minutes cannot be expressed as seconds in 64 bits; a wrapped product could look like
  // a period already over.
  observe(false, std::numeric_limits<std::int64_t>::max());
  clock.advance(1min);
  observe(false, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(rearm()[0][1], "0");
  // A negative period counts as already elapsed, even at the lowest value.
  observe(false, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(rearm()[0][1], "1");
}

TEST_F(ExperimentsTest, SettleExperimentOrderOnlyWhileOpen) {
  ASSERT_TRUE(enter("m1", 5));
  const std::int64_t id = open_experiment_id();
  must(store.settle_order(Ledger::Experiment, id, 10.0));
  must(store.settle_order(Ledger::Experiment, id, -10.0));
  EXPECT_FALSE(must(store.close_experiment_order(id, {0.5, 0.0, 0.0, "late"})));
  // The first settlement's 10.0 stands, and closed_ts stays null because settling is not a close.
  EXPECT_EQ(db.rows("SELECT status, pnl, closed_ts FROM experiment_orders"),
            (Rows{{"settled", "10.0", "NULL"}}));
  EXPECT_TRUE(must(store.open_experiment_orders("shadow_c4")).empty());
}

TEST_F(ExperimentsTest, FailedEntryLeavesNeitherOrderNorReset) {
  ASSERT_TRUE(enter("m1"));
  must(store.close_experiment_order(open_experiment_id(), {0.6, 1.0, 0.0, "exit"}));
  observe(false);
  observe(false);
  // The reset fails after the order row is written: the whole entry rolls back.
  db.exec(
      "CREATE TRIGGER no_reset BEFORE UPDATE ON experiment_rearms "
      "BEGIN SELECT RAISE(ABORT, 'reset refused'); END");
  const auto result = store.insert_experiment_order(
      "shadow_c4", 2, shadow_order("cycle-event", "m2", edge::Side::Yes));
  // RAISE(ABORT) undoes just the failing statement, so removing the order row depends on the store
  // rolling back its transaction.
  EXPECT_EQ(result.error(), (Error::sqlite(SQLITE_CONSTRAINT, "reset refused")));
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM experiment_orders"), 1);
  EXPECT_EQ(rearm()[0][1], "1");
  // The store is usable afterwards: no transaction was left open.
  db.exec("DROP TRIGGER no_reset");
  // One order of two is used and the event is still armed, so the same entry now succeeds.
  EXPECT_TRUE(enter("m2"));
}

TEST_F(ExperimentsTest, ListsSkipUnreadableRows) {
  ASSERT_TRUE(
      must(store.insert_shadow_order("shadow_c", shadow_order("e1", "m1", edge::Side::No))));
  ASSERT_TRUE(
      must(store.insert_shadow_order("shadow_c", shadow_order("e2", "m2", edge::Side::No))));
  // The text in a numeric field makes e1 unreadable; the list drops that row and still succeeds
  // with e2.
  db.exec("UPDATE shadow_orders SET fee_exponent = 'one' WHERE event_slug = 'e1'");
  const auto rows = must(store.open_shadow_orders_by_policy("shadow_c"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].event_slug, "e2");
}

}  // namespace
}  // namespace korrin::store
