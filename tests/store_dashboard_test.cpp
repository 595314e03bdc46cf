// The dashboard's queries: the last 24 hours of activity and the open positions with their
// bucket's latest quote.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "korrin/store.h"
#include "support/store_fixture.h"

namespace korrin::store {
namespace {

using namespace std::chrono_literals;
using testing::must;

// Checks the figures the dashboard reads: activity counted over the last 24 hours, and the list of
// open positions from the paper, shadow and experiment tables, each joined to the latest quote of
// its bucket. The tests write rows through the store, with the fixture's clock set to the age they
// need, and use plain SQL for states the store does not write itself. dashboard_figures returns
// the results, activity and positions in one call and has to agree with the separate calls.
class DashboardTest : public testing::StoreTest {
 protected:
  // Inserts the order and returns its row id, which the closing and settling calls need. The event
  // must equal the slug inside the order, or the lookup finds another row or none. The highest id
  // is taken because one event may have several orders.
  std::int64_t shadow(const std::string& policy, const std::string& event,
                      const NewShadowOrder& o) {
    EXPECT_TRUE(must(store.insert_shadow_order(policy, o)));
    return db.integer("SELECT MAX(id) FROM shadow_orders WHERE event_slug = '" + event + "'");
  }
  std::int64_t shadow(const std::string& policy, const std::string& event) {
    return shadow(policy, event, shadow_order(event, "m", edge::Side::No));
  }
  // Here the highest id of the whole table is enough, as the row was inserted just before.
  std::int64_t experiment(const std::string& name, const std::string& event) {
    EXPECT_TRUE(
        must(store.insert_experiment_order(name, 2, shadow_order(event, "m", edge::Side::Yes))));
    return db.integer("SELECT MAX(id) FROM experiment_orders");
  }
  // Starts from a snapshot with its last two arguments left empty, so the quote consists only of
  // the bid, ask and source set here.
  Snapshot quoted(const std::string& event, const std::string& bucket, double bid, double ask,
                  const std::string& source) {
    Snapshot s = snapshot(event, bucket, std::nullopt, std::nullopt);
    s.best_bid = bid;
    s.best_ask = ask;
    s.quote_source = source;
    return s;
  }
};

TEST_F(DashboardTest, EmptyStoreHasNoActivityAndNoPositions) {
  // Without rows, each figure equals its default and no error is returned.
  EXPECT_EQ(must(store.dashboard_activity_24h()), DashboardActivity{});
  EXPECT_TRUE(must(store.open_orders_list()).empty());
}

TEST_F(DashboardTest, OnePaperAndOneShadowPosition) {
  must(store.insert_order(order("ev", "m1", edge::Side::No)));
  NewShadowOrder c3 = shadow_order("ev", "m1", edge::Side::No);
  c3.usd = 4.95;
  c3.entry_fee = 0.05;
  shadow("shadow_c", "ev", c3);

  const auto rows = must(store.open_orders_list());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].strategy, "Hold");  // target date 2000-01-01 sorts before 2099-01-01
  EXPECT_EQ(rows[1].strategy, "C3");

  const DashboardActivity a = must(store.dashboard_activity_24h());
  EXPECT_EQ(a.paper_opened, 1u);
  EXPECT_EQ(a.shadow_c_opened, 1u);
  EXPECT_EQ(a.shadow_c_open, 1u);
  // The stake includes the entry fee: 4.95 + 0.05 = 5.0.
  EXPECT_DOUBLE_EQ(a.shadow_c_open_stake, 5.0);
  EXPECT_EQ(a.shadow_c_closed, 0u);
}

TEST_F(DashboardTest, PositionsCarryTheirOrderAndTheLatestQuoteByHighestId) {
  NewOrder hold = order("ev", "m1", edge::Side::Yes);
  // Gives the paper order the same date and bucket as the two helper orders. With date, city and
  // bucket equal, the rows come out by strategy name: C3, C4, Hold.
  hold.target_date = "2099-01-01";
  hold.bucket = "20C";
  hold.fee_rate = 0.05;
  hold.entry_fee = 0.2;
  must(store.insert_order(hold));
  shadow("shadow_c", "ev");
  experiment("shadow_c4", "ev");

  must(store.insert_snapshot(quoted("ev", "20C", 0.40, 0.45, "gamma")));
  clock.advance(-1h);  // written last but stamped earlier: the highest id still wins
  must(store.insert_snapshot(quoted("ev", "20C", 0.41, 0.44, "clob")));
  must(store.insert_snapshot(quoted("ev", "21C", 0.10, 0.90, "gamma")));     // another bucket
  must(store.insert_snapshot(quoted("other", "20C", 0.10, 0.90, "gamma")));  // another event

  const auto rows = must(store.open_orders_list());
  ASSERT_EQ(rows.size(), 3u);
  // All three rows show 0.41, 0.44 and clob from the second snapshot of this event and bucket. The
  // later snapshots for another bucket or event do not displace it.
  EXPECT_EQ(rows[0], (OpenOrderRow{"C3", "Test", gamma::ExtremeKind::Highest, "2099-01-01", "20C",
                                   edge::Side::No, 0.5, 20.0, 10.0, 0.5, 0.15, 0.0, 1, 0.0, 0.41,
                                   0.44, "clob"}));
  EXPECT_EQ(rows[1], (OpenOrderRow{"C4", "Test", gamma::ExtremeKind::Highest, "2099-01-01", "20C",
                                   edge::Side::Yes, 0.5, 20.0, 10.0, 0.5, 0.15, 0.0, 1, 0.0, 0.41,
                                   0.44, "clob"}));
  EXPECT_EQ(rows[2], (OpenOrderRow{"Hold", "Test", gamma::ExtremeKind::Highest, "2099-01-01", "20C",
                                   edge::Side::Yes, 0.5, 20.0, 10.0, 0.5, 0.15, 0.05, 1, 0.2, 0.41,
                                   0.44, "clob"}));
}

TEST_F(DashboardTest, PositionWithoutSnapshotOrFeeDataStillLists) {
  must(store.insert_order(order("ev", "m1", edge::Side::No)));
  // Rows written before fees were recorded have no fee rate or exponent.
  db.exec("UPDATE paper_orders SET fee_rate = NULL, fee_exponent = NULL");
  // Same event but another bucket, so this quote must not be attached to the position.
  must(store.insert_snapshot(quoted("ev", "other bucket", 0.4, 0.5, "clob")));

  const auto rows = must(store.open_orders_list());
  ASSERT_EQ(rows.size(), 1u);
  // Missing fee data stays absent and does not turn into zero. Bid and ask are absent too, while
  // the quote source falls back to gamma.
  EXPECT_EQ(rows[0], (OpenOrderRow{"Hold", "Test", gamma::ExtremeKind::Highest, "2000-01-01",
                                   "20°C", edge::Side::No, 0.5, 20.0, 10.0, 0.5, 0.15, std::nullopt,
                                   std::nullopt, 0.0, std::nullopt, std::nullopt, "gamma"}));
}

TEST_F(DashboardTest, ListsOnlyOpenPositionsOfTheThreeStrategiesInOrder) {
  // Writes one paper order with the three sort keys given. The market id joins event and bucket,
  // so no two orders share one.
  const auto paper = [&](const std::string& event, const std::string& city, const std::string& date,
                         const std::string& bucket) {
    NewOrder o = order(event, event + bucket, edge::Side::No);
    o.city = city;
    o.target_date = date;
    o.bucket = bucket;
    must(store.insert_order(o));
  };
  paper("e1", "Zurich", "2099-01-02", "a");
  paper("e2", "Zurich", "2099-01-01", "b");
  paper("e3", "Athens", "2099-01-01", "c");
  paper("e4", "Athens", "2099-01-01", "a");
  paper("closed", "Athens", "2000-01-01", "a");
  must(store.close_order(db.integer("SELECT id FROM paper_orders WHERE event_slug = 'closed'"), 0.5,
                         0.0, 0.0));
  shadow("shadow_b", "b-event");  // another policy
  // The inner call inserts the order and supplies the id, so the position is already settled
  // before the list is read.
  must(store.settle_order(Ledger::Shadow, shadow("shadow_c", "settled-event"), 1.0));
  experiment("shadow_c5", "c5-event");  // another experiment
  must(store.close_experiment_order(experiment("shadow_c4", "closed-event"), {0.5, 0.0, 0.0, "x"}));

  std::vector<std::string> listed;
  for (const auto& row : must(store.open_orders_list())) {
    listed.push_back(row.target_date + " " + row.city + " " + row.bucket + " " + row.strategy);
  }
  // Rows sort by date, then city, then bucket. The four open orders were entered in exactly the
  // opposite order, so neither insertion order nor the row id could give this result.
  EXPECT_EQ(listed,
            (std::vector<std::string>{"2099-01-01 Athens a Hold", "2099-01-01 Athens c Hold",
                                      "2099-01-01 Zurich b Hold", "2099-01-02 Zurich a Hold"}));
}

TEST_F(DashboardTest, UnreadableRowIsSkipped) {
  must(store.insert_order(order("e1", "m1", edge::Side::No)));
  must(store.insert_order(order("e2", "m2", edge::Side::No)));
  // SQLite keeps the text because it cannot be turned into a number. This list leaves such a row
  // out and still shows the other position, unlike the loading of calibrations, where one bad row
  // fails the whole call.
  db.exec("UPDATE paper_orders SET price = 'half' WHERE event_slug = 'e1'");
  const auto rows = must(store.open_orders_list());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].price, 0.5);
}

TEST_F(DashboardTest, SnapshotActivityOfTheLastDay) {
  // Stamps a snapshot at a given age, counted back from kStart. The clock stays there afterwards,
  // so it has to be put back before the activity is read.
  const auto at = [&](std::chrono::nanoseconds before_now, Snapshot s) {
    clock.set(kStart - before_now);
    must(store.insert_snapshot(s));
  };
  Snapshot family = snapshot("e1", "a", 0.4, 0.5);  // model probability 0.2
  family.model_prob_family = 0.3;
  family.model_prob_family_corr = 0.35;
  family.forecast_batch_id = 7;
  at(2h, family);
  Snapshot far = snapshot("e2", "a", 0.4, std::nullopt);
  far.city = "Oslo";
  far.model_prob_family = 0.8;
  at(24h, far);  // exactly 24 hours old: still in the window
  at(1h, snapshot("e1", "b", std::nullopt, std::nullopt));
  Snapshot old = snapshot("e3", "a", 0.4, 0.5);
  // A city and a family probability found nowhere else: if this row slipped into the window, the
  // city count and the largest delta would both change.
  old.city = "Lima";
  old.model_prob_family = 0.9;
  at(24h + 1s, old);  // just outside
  clock.set(kStart);

  const DashboardActivity a = must(store.dashboard_activity_24h());
  EXPECT_EQ(a.snapshots, 3u);
  // The three snapshots in the window come from e1 twice and e2 once. Their cities are the default
  // one and Oslo, so both counts are 2.
  EXPECT_EQ(a.events, 2u);
  EXPECT_EQ(a.cities, 2u);
  EXPECT_EQ(a.reference_quotes, 1u);
  EXPECT_EQ(a.family_snapshots, 2u);
  EXPECT_EQ(a.family_corrected_snapshots, 1u);
  EXPECT_EQ(a.batch_linked_snapshots, 1u);
  // The deltas are 0.3 - 0.2 = 0.1 and 0.8 - 0.2 = 0.6. The third snapshot has no family
  // probability and is left out of the average instead of counting as zero. An absent result
  // becomes -1 and fails the check.
  EXPECT_NEAR(a.avg_family_delta.value_or(-1), (0.1 + 0.6) / 2, 1e-12);
  EXPECT_NEAR(a.max_family_delta.value_or(-1), 0.6, 1e-12);

  // Without family probabilities in the window the deltas are absent, not zero.
  clock.advance(23h);  // only the snapshot of an hour before kStart is left
  // The window now opens one hour before kStart, exactly at the stamp of the remaining snapshot,
  // which still counts.
  const DashboardActivity later = must(store.dashboard_activity_24h());
  EXPECT_EQ(later.snapshots, 1u);
  EXPECT_EQ(later.family_snapshots, 0u);
  EXPECT_FALSE(later.avg_family_delta.has_value());
  EXPECT_FALSE(later.max_family_delta.has_value());
}

TEST_F(DashboardTest, StrategyActivityWindowsAndOpenStakes) {
  clock.set(kStart - 72h);
  shadow("shadow_c", "old-open");
  // Opened three days ago and closed an hour ago, so it counts as a recent closing but not as a
  // recent opening. The two events are judged by separate timestamps.
  const std::int64_t old_closed = shadow("shadow_c", "old-closed");
  const std::int64_t c4_old = experiment("shadow_c4", "c4-old");
  must(store.insert_order(order("paper-old", "m-old", edge::Side::No)));
  clock.set(kStart - 1h);
  ASSERT_TRUE(must(store.close_shadow_order(old_closed, {0.6, 2.0, 0.1, "exit"})));
  ASSERT_TRUE(must(store.close_experiment_order(c4_old, {0.6, 2.0, 0.1, "exit"})));
  NewShadowOrder fresh = shadow_order("fresh", "m", edge::Side::Yes);
  fresh.entry_fee = 0.25;
  shadow("shadow_c", "fresh", fresh);
  experiment("shadow_c4", "c4-fresh");
  experiment("shadow_c5", "c5");  // another experiment
  shadow("shadow_b", "b-event");  // another policy
  // A timestamp SQLite cannot read never counts as recent.
  db.exec("UPDATE shadow_orders SET ts = 'yesterday' WHERE event_slug = 'b-event'");
  must(store.insert_order(order("paper-fresh", "m-fresh", edge::Side::No)));
  clock.set(kStart);

  const DashboardActivity a = must(store.dashboard_activity_24h());
  EXPECT_EQ(a.paper_opened, 1u);
  EXPECT_EQ(a.shadow_c_opened, 1u);
  EXPECT_EQ(a.shadow_c_closed, 1u);
  // Open positions are counted whatever their age: the one from three days ago and the fresh one.
  EXPECT_EQ(a.shadow_c_open, 2u);
  // The older position adds its stake of 10, the fresh one 10 plus its entry fee of 0.25.
  EXPECT_DOUBLE_EQ(a.shadow_c_open_stake, 10.0 + 10.25);
  EXPECT_EQ(a.shadow_c4_opened, 1u);
  EXPECT_EQ(a.shadow_c4_closed, 1u);
  EXPECT_EQ(a.shadow_c4_open, 1u);
  EXPECT_DOUBLE_EQ(a.shadow_c4_open_stake, 10.0);

  // A day later the openings and closings have left the window; the open positions stay.
  clock.advance(24h);
  // The rows written an hour before kStart are now 25 hours old, so all recent counts drop to
  // zero.
  const DashboardActivity later = must(store.dashboard_activity_24h());
  EXPECT_EQ(later.paper_opened, 0u);
  EXPECT_EQ(later.shadow_c_opened, 0u);
  EXPECT_EQ(later.shadow_c_closed, 0u);
  EXPECT_EQ(later.shadow_c_open, 2u);
  EXPECT_EQ(later.shadow_c4_open, 1u);
}

TEST_F(DashboardTest, DatabaseErrorIsReturned) {
  // Both queries read this table, so one missing table has to fail each of them, with SQLite's own
  // message passed through.
  db.exec("DROP TABLE experiment_orders");
  const auto activity = store.dashboard_activity_24h();
  ASSERT_FALSE(activity.has_value());
  EXPECT_EQ(activity.error().message, "no such table: experiment_orders");
  const auto rows = store.open_orders_list();
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().message, "no such table: experiment_orders");
  // The combined call has no single error. Each of its three parts carries its own, and the
  // results read this table as well.
  const DashboardFigures figures = store.dashboard_figures();
  for (const Error* e :
       {&figures.results.error(), &figures.activity.error(), &figures.positions.error()}) {
    EXPECT_EQ(e->message, "no such table: experiment_orders");
  }
}

// Read together, the figures equal their own calls: the open positions wherever the open
// paper orders lie among the others, or with none open; and each part fails on its own.
TEST_F(DashboardTest, FiguresReadTogetherEqualTheirOwnCalls) {
  // Returns the id of the new order, so the calls below can close or settle it at once.
  const auto paper = [&](const std::string& event) {
    must(store.insert_order(order(event, event, edge::Side::No)));
    return db.integer("SELECT MAX(id) FROM paper_orders");
  };
  // Leaves two open paper orders with a closed one between them and a settled one after, so the
  // open rows are not one unbroken run of ids.
  paper("first");
  must(store.close_order(paper("closed"), 0.5, 1.0, 0.0));
  paper("last");
  must(store.settle_order(Ledger::Paper, paper("settled"), 2.0));
  shadow("shadow_c", "c3");
  experiment("shadow_c4", "c4");
  must(store.insert_snapshot(quoted("first", "20°C", 0.4, 0.5, "clob")));

  // Reads the figures in both ways from the same state of the database and compares them part by
  // part.
  const auto same_as_own_calls = [&] {
    const DashboardFigures figures = store.dashboard_figures();
    EXPECT_EQ(must(figures.results), must(store.results_summary()));
    EXPECT_EQ(must(figures.activity), must(store.dashboard_activity_24h()));
    EXPECT_EQ(must(figures.positions), must(store.open_orders_list()));
  };
  same_as_own_calls();
  // Two open paper orders, one shadow order and one experiment order. The count makes sure the
  // comparison before it was not between empty lists.
  EXPECT_EQ(must(store.open_orders_list()).size(), 4u);
  // Changes the ledger directly, so the paper part is empty while the shadow and experiment
  // positions stay open.
  db.exec("UPDATE paper_orders SET status = 'settled', pnl = 0");  // none open
  same_as_own_calls();

  db.exec("DROP TABLE snapshots");
  const DashboardFigures figures = store.dashboard_figures();
  // The results do not need the snapshots and survive their loss. The activity counts them and the
  // positions take their quotes from them, so those two parts fail.
  EXPECT_EQ(must(figures.results), must(store.results_summary()));
  ASSERT_FALSE(figures.activity.has_value());
  EXPECT_EQ(figures.activity.error().message, "no such table: snapshots");
  ASSERT_FALSE(figures.positions.has_value());
  EXPECT_EQ(figures.positions.error().message, "no such table: snapshots");
}

// The window holds every row whose timestamp julianday() places in the last 24 hours, in
// whatever form of time SQLite reads, and no other.
TEST_F(DashboardTest, WindowTakesEveryTimestampAsJuliandayReadsIt) {
  struct Case {
    const char* name;
    const char* ts;
    bool in_window;  // now is 2026-07-01T12:00:00Z; the window opens 24 hours before
  };
  // Comparing stamps as text would get several of these wrong. 01:00 at -11:00 is 12:00 UTC, right
  // on the edge, though as text it sorts before it. June 31 is read as July 1, and the Julian day
  // 2461222.5 is midnight of July 1, half a day after the window opens. A time alone is placed on
  // a date in the year 2000, far outside.
  const Case cases[] = {
      {"the ledger's form, 24 hours old", "2026-06-30T12:00:00+00:00", true},
      {"a millisecond older", "2026-06-30T11:59:59.999+00:00", false},
      {"Z, no seconds", "2026-06-30T12:00Z", true},
      {"a space, no zone", "2026-06-30 18:00:00", true},
      {"an earlier date west of UTC", "2026-06-30T01:00:00-11:00", true},
      {"hour 24 at the widest offset", "2026-06-29T24:59:59-14:59", true},
      {"day 31 of June", "2026-06-31T00:00:00Z", true},
      {"a julian day number", "2461222.5", true},
      {"one with a sign", "+2461222.5", true},
      {"one after a space", " 2461222.5", true},
      {"one with leading zeros", "002461222.5", true},
      {"one with an exponent", "2.4612225e6", true},
      {"an older julian day", "2461220.5", false},
      {"a time of day alone", "23:00", false},
      {"no time at all", "yesterday", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    must(store.insert_snapshot(snapshot("ev", "a", std::nullopt, std::nullopt)));
    must(store.insert_order(order("ev", "m", edge::Side::No)));
    // The shadow and experiment orders are closed so that both their opening and their closing can
    // be tested against the window.
    ASSERT_TRUE(must(store.close_shadow_order(shadow("shadow_c", "ev"), {0.5, 1.0, 0.0, "x"})));
    ASSERT_TRUE(
        must(store.close_experiment_order(experiment("shadow_c4", "ev"), {0.5, 1.0, 0.0, "x"})));
    // The store writes stamps in its own form only, so the other forms have to be put in by SQL.
    for (const char* table : {"snapshots", "paper_orders", "shadow_orders", "experiment_orders"}) {
      db.exec(fmt::format("UPDATE {} SET ts = '{}'", table, c.ts));
    }
    for (const char* table : {"shadow_orders", "experiment_orders"}) {
      db.exec(fmt::format("UPDATE {} SET closed_ts = '{}'", table, c.ts));
    }
    // Asks SQLite itself first. If the table's expectation and julianday() disagreed, the case
    // would be wrong and the checks below would mean nothing.
    ASSERT_EQ(db.integer("SELECT COUNT(*) FROM snapshots WHERE julianday(ts) >= "
                         "julianday('2026-07-01T12:00:00+00:00', '-24 hours')"),
              c.in_window ? 1 : 0);

    const DashboardActivity a = must(store.dashboard_activity_24h());
    // The combined call must apply the same window as the separate one.
    EXPECT_EQ(must(store.dashboard_figures().activity), a);
    const std::uint64_t in = c.in_window ? 1 : 0;
    EXPECT_EQ(a.snapshots, in);
    EXPECT_EQ(a.paper_opened, in);
    EXPECT_EQ(a.shadow_c_opened, in);
    EXPECT_EQ(a.shadow_c_closed, in);
    EXPECT_EQ(a.shadow_c4_opened, in);
    EXPECT_EQ(a.shadow_c4_closed, in);
    // Empties the tables, because the next case uses the same event and market and expects counts
    // of 0 or 1.
    for (const char* table :
         {"snapshots", "paper_orders", "shadow_orders", "experiment_orders", "experiment_rearms"}) {
      db.exec(fmt::format("DELETE FROM {}", table));
    }
  }
}

// Sums of doubles keep the order they always had: the snapshots of the window by id (as a
// scan of the table adds them), open stakes by event (as the strategy's index yields them).
// Added in that order 1e16 swallows each 1 after it; in any other order the 1s, coming
// first, would add up to 4 and survive.
TEST_F(DashboardTest, SumsKeepTheirOrder) {
  // Near 1e16 neighbouring doubles lie 2 apart, so adding 1 rounds back to 1e16 each time. Four 1s
  // added up first make 4, which is large enough to change the sum.
  const double amounts[] = {1e16, 1.0, 1.0, 1.0, 1.0};
  for (int i = 0; i < 5; ++i) {
    clock.advance(-1min);  // each written after the one before but stamped earlier
    Snapshot s = snapshot("ev", "a", std::nullopt, std::nullopt);
    // With this at zero, the delta of a snapshot is simply its family probability.
    s.model_prob = 0.0;
    s.model_prob_family = amounts[i];
    must(store.insert_snapshot(s));
    // Events entered in the reverse of their text order.
    NewShadowOrder o = shadow_order(fmt::format("ev-{}", 5 - i), "m", edge::Side::No);
    // Runs through the amounts backwards, in step with the event names: ev-5 is written first with
    // 1, and ev-1 last with 1e16. Only a sum in event order meets the large amount first.
    o.usd = amounts[4 - i];
    shadow("shadow_c", o.event_slug, o);
    ASSERT_TRUE(must(store.insert_experiment_order("shadow_c4", 2, o)));
  }
  // Back to the start, so that all five snapshots, stamped one to five minutes earlier, lie in the
  // window.
  clock.set(kStart);

  for (const DashboardActivity& a :
       {must(store.dashboard_activity_24h()), must(store.dashboard_figures().activity)}) {
    // These checks must be exact. The other order of adding gives 1e16 + 4, only two representable
    // steps away, and EXPECT_DOUBLE_EQ accepts up to four.
    EXPECT_EQ(a.avg_family_delta, 1e16 / 5);
    EXPECT_EQ(a.shadow_c_open_stake, 1e16);
    EXPECT_EQ(a.shadow_c4_open_stake, 1e16);
  }
}

}  // namespace
}  // namespace korrin::store
