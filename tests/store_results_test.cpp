// Results and summaries of the ledger: open, settled and closed figures, forward windows
// from the start markers, gross versus net, and probability scores.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store.h"
#include "support/store_fixture.h"

namespace korrin::store {
namespace {

using namespace std::chrono_literals;
using testing::must;

class ResultsTest : public testing::StoreTest {
 protected:
  // Books `o` and returns its id.
  std::int64_t paper(const NewOrder& o) {
    must(store.insert_order(o));
    return db.integer("SELECT MAX(id) FROM paper_orders");
  }
  std::int64_t settled(const NewOrder& o, double pnl) {
    const std::int64_t id = paper(o);
    must(store.settle_order(id, pnl));
    return id;
  }
  // A realised "shadow_c" order on its own event: settled, or closed when `exit_fee` is set.
  void shadow_c(const std::string& event, const std::string& side, double pnl,
                std::optional<double> exit_fee = std::nullopt) {
    ASSERT_TRUE(must(store.insert_shadow_order("shadow_c", shadow_order(event, "m", side))));
    const std::int64_t id = db.integer("SELECT MAX(id) FROM shadow_orders");
    if (exit_fee) {
      ASSERT_TRUE(must(store.close_shadow_order(id, 0.5, pnl, *exit_fee, "exit")));
    } else {
      must(store.settle_shadow_order(id, pnl));
    }
  }
  // A closed first round trip of `experiment` on its own event.
  void round_trip(const std::string& experiment, const std::string& event, const std::string& side,
                  double pnl) {
    ASSERT_TRUE(must(store.insert_experiment_order(experiment, 2, shadow_order(event, "m", side))));
    const std::int64_t id = db.integer("SELECT MAX(id) FROM experiment_orders");
    ASSERT_TRUE(must(store.close_experiment_order(id, 0.5, pnl, 0.0, "exit")));
  }
};

TEST_F(ResultsTest, EmptyLedgerIsAllZero) {
  const ResultsSummary s = must(store.results_summary());
  EXPECT_EQ(s, ResultsSummary{});
  EXPECT_FALSE(s.probability_score.corrected_brier.has_value());
  EXPECT_FALSE(s.probability_score.family_raw_brier.has_value());
  EXPECT_FALSE(s.probability_score.family_corrected_brier.has_value());
}

TEST_F(ResultsTest, PendingSettledAndEdgeBandFigures) {
  paper(order("pending", "m-pending", "NO"));
  settled(order("shadow", "m-shadow", "NO"), 5.0);
  settled(order("yes", "m-yes", "YES"), 5.0);
  NewOrder high = order("high-edge", "m-high", "NO");
  high.edge = 0.25;
  settled(high, 5.0);

  const ResultsSummary s = must(store.results_summary());
  EXPECT_EQ(s.open_orders, 1u);
  EXPECT_DOUBLE_EQ(s.open_stake, 10.0);
  EXPECT_EQ(s.pending_resolution_orders, 1u);
  EXPECT_DOUBLE_EQ(s.pending_resolution_stake, 10.0);
  EXPECT_EQ(s.settled_orders, 3u);
  EXPECT_EQ(s.wins, 3u);
  EXPECT_DOUBLE_EQ(s.total_pnl, 15.0);
  EXPECT_EQ(s.shadow_no_08_20_all, (ShadowSummary{1, 1, 10.0, 5.0}));
  EXPECT_EQ(s.shadow_no_08_20_forward, (ShadowSummary{1, 1, 10.0, 5.0}));
  EXPECT_EQ(s.allocation_v2_forward, (ShadowSummary{3, 3, 30.0, 15.0}));
}

TEST_F(ResultsTest, EdgeBandIncludesItsLowerBoundOnly) {
  struct Case {
    const char* name;
    const char* side;
    double edge;
    bool settle;
    bool in_band;
  };
  const Case cases[] = {
      {"lower bound", "NO", 0.08, true, true},
      {"below lower bound", "NO", 0.0799, true, false},
      {"just under upper bound", "NO", 0.1999, true, true},
      {"upper bound", "NO", 0.20, true, false},
      {"YES side", "YES", 0.15, true, false},
      {"still open", "NO", 0.15, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewOrder o = order(c.name, c.name, c.side);
    o.edge = c.edge;
    const std::int64_t id = paper(o);
    if (c.settle) must(store.settle_order(id, -10.0));
    const ShadowSummary band = must(store.shadow_summary(std::nullopt));
    EXPECT_EQ(band.orders, c.in_band ? 1u : 0u);
    // A loss is no win, and its stake and pnl are summed as booked.
    EXPECT_EQ(band, c.in_band ? (ShadowSummary{1, 0, 10.0, -10.0}) : ShadowSummary{});
    db.exec("DELETE FROM paper_orders");
  }
}

TEST_F(ResultsTest, FeesMakeNetFiguresAndScoresUseEachSidesProbability) {
  NewOrder o = order("fees", "m1", "NO");
  o.price = 0.7;
  o.shares = 10.0;
  o.usd = 7.0;
  o.model_prob = 0.8;
  o.edge = 0.1;
  o.model_prob_corr = 0.78;
  o.model_prob_family = 0.76;
  o.model_prob_family_corr = 0.79;
  o.market_prob = 0.69;
  o.net_edge = 0.089;
  o.fee_rate = 0.05;
  o.entry_fee = 0.105;
  settled(o, 3.0);

  const ResultsSummary s = must(store.results_summary());
  EXPECT_DOUBLE_EQ(s.total_pnl, 3.0);  // gross
  EXPECT_EQ(s.fee_aware_forward.orders, 1u);
  EXPECT_DOUBLE_EQ(s.fee_aware_forward.stake, 7.0);
  EXPECT_DOUBLE_EQ(s.fee_aware_forward.gross_pnl, 3.0);
  EXPECT_DOUBLE_EQ(s.fee_aware_forward.fees, 0.105);
  EXPECT_DOUBLE_EQ(s.fee_aware_forward.net_pnl, 2.895);
  ASSERT_EQ(s.daily.size(), 1u);
  EXPECT_EQ(s.daily[0].target_date, "2000-01-01");
  EXPECT_DOUBLE_EQ(s.daily[0].net_pnl, 2.895);
  ASSERT_EQ(s.recent.size(), 1u);
  EXPECT_EQ(s.recent[0], (RecentSettlement{"Test", "20°C", "NO", 7.0, 3.0 - 0.105}));

  const ProbabilityScore& p = s.probability_score;
  EXPECT_EQ(p.orders, 1u);
  EXPECT_EQ(p.corrected_orders, 1u);
  EXPECT_EQ(p.family_orders, 1u);
  EXPECT_EQ(p.family_corrected_orders, 1u);
  EXPECT_NEAR(p.raw_brier, 0.04, 1e-12);
  EXPECT_NEAR(p.market_brier, 0.0961, 1e-12);
  EXPECT_NEAR(p.corrected_brier.value_or(-1), 0.0484, 1e-12);
  EXPECT_NEAR(p.family_raw_brier.value_or(-1), 0.0576, 1e-12);
  EXPECT_NEAR(p.family_corrected_brier.value_or(-1), 0.0441, 1e-12);
}

TEST_F(ResultsTest, ProbabilityScoreSkipsOrdersWithoutMarketProbability) {
  NewOrder lost = order("lost", "m1", "YES");
  lost.model_prob = 0.3;
  lost.market_prob = 0.4;  // no corrected or family probability
  settled(lost, -10.0);
  settled(order("unpriced", "m2", "YES"), 10.0);  // no market probability: not scored
  NewOrder open = order("open", "m3", "YES");
  open.market_prob = 0.5;
  paper(open);  // not settled: not scored

  const ProbabilityScore p = must(store.probability_score(std::nullopt, std::nullopt));
  EXPECT_EQ(p.orders, 1u);
  EXPECT_EQ(p.corrected_orders, 0u);
  EXPECT_EQ(p.family_orders, 0u);
  EXPECT_NEAR(p.raw_brier, 0.09, 1e-12);
  EXPECT_NEAR(p.market_brier, 0.16, 1e-12);
  EXPECT_FALSE(p.corrected_brier.has_value());
  EXPECT_FALSE(p.family_raw_brier.has_value());
  EXPECT_FALSE(p.family_corrected_brier.has_value());
}

TEST_F(ResultsTest, ClosedOrderCountsApartFromSettled) {
  const std::int64_t id = paper(order("ev", "m1", "NO"));
  must(store.close_order(id, 0.05, -9.0, 0.0));
  must(store.close_order(id, 0.5, 0.0, 0.0));  // a second close changes nothing

  const ResultsSummary s = must(store.results_summary());
  EXPECT_EQ(s.open_orders, 0u);
  EXPECT_EQ(s.closed_orders, 1u);
  EXPECT_DOUBLE_EQ(s.closed_pnl, -9.0);
  EXPECT_EQ(s.settled_orders, 0u);
  EXPECT_DOUBLE_EQ(s.total_pnl, 0.0);
  EXPECT_EQ(s.daily, (std::vector<DailyPnl>{{"2000-01-01", -9.0}}));
  EXPECT_TRUE(s.recent.empty());  // only settled orders are listed
  EXPECT_EQ(s.fee_aware_forward, (FeeSummary{1, 10.0, -9.0, 0.0, -9.0}));
}

TEST_F(ResultsTest, PendingResolutionFollowsTheClocksDate) {
  NewOrder yesterday = order("yesterday", "m1", "NO");
  yesterday.target_date = "2026-06-30";
  yesterday.entry_fee = 0.25;
  paper(yesterday);
  NewOrder today = order("today", "m2", "NO");
  today.target_date = "2026-07-01";
  paper(today);

  ResultsSummary s = must(store.results_summary());
  EXPECT_EQ(s.pending_resolution_orders, 1u);
  EXPECT_DOUBLE_EQ(s.pending_resolution_stake, 10.25);
  EXPECT_DOUBLE_EQ(s.open_stake, 20.25);

  clock.advance(12h);  // midnight UTC: today's event is now past its date too
  s = must(store.results_summary());
  EXPECT_EQ(s.pending_resolution_orders, 2u);
}

TEST_F(ResultsTest, ShadowPolicyAndExperimentAreNetAndSplitBySide) {
  // The "shadow_c" order of the trend example: pnl 0.8 less fees 0.048 and 0.084.
  NewShadowOrder o = shadow_order("trend-event", "trend-market", "YES");
  o.price = 0.6;
  o.shares = 8.0;
  o.usd = 4.8;
  o.model_prob = 0.5;
  o.market_prob = 0.59;
  o.edge = -0.1;
  o.net_edge = -0.112;
  o.fee_rate = 0.05;
  o.entry_fee = 0.048;
  o.signal_value = 0.75;
  ASSERT_TRUE(must(store.insert_shadow_order("shadow_c", o)));
  const std::int64_t shadow_id = db.integer("SELECT MAX(id) FROM shadow_orders");
  ASSERT_TRUE(must(store.close_shadow_order(shadow_id, 0.70, 0.8, 0.084, "trend_reversal")));
  ASSERT_FALSE(must(store.close_shadow_order(shadow_id, 0.50, -0.8, 0.1, "duplicate")));
  // Other policies, open orders and other experiments stay out.
  ASSERT_TRUE(must(store.insert_shadow_order("shadow_b", shadow_order("trend-event", "m", "NO"))));
  must(store.settle_shadow_order(db.integer("SELECT MAX(id) FROM shadow_orders"), 5.0));
  ASSERT_TRUE(must(store.insert_shadow_order("shadow_c", shadow_order("open-event", "m", "NO"))));
  round_trip("shadow_c5", "other-event", "NO", 3.0);

  // "shadow_c4": two round trips on one event, then the cap.
  const auto enter = [&](const std::string& market) {
    return must(
        store.insert_experiment_order("shadow_c4", 2, shadow_order("cycle-event", market, "YES")));
  };
  const auto open_id = [&] { return must(store.open_experiment_orders("shadow_c4")).at(0).id; };
  const auto observe = [&] {
    must(store.observe_experiment_rearm("shadow_c4", "cycle-event", false, 0));
  };
  ASSERT_TRUE(enter("m1"));
  ASSERT_FALSE(enter("m-while-open"));
  ASSERT_TRUE(must(store.close_experiment_order(open_id(), 0.60, 0.99, 0.06, "trend_reversal")));
  ASSERT_FALSE(enter("m-before-neutral"));
  observe();
  observe();
  ASSERT_TRUE(enter("m2"));
  ASSERT_TRUE(must(store.close_experiment_order(open_id(), 0.40, -2.0, 0.0, "trend_reversal")));
  observe();
  ASSERT_FALSE(enter("m3"));
  // A NO round trip on a second event, still open: counted as an event, not as a result.
  ASSERT_TRUE(
      must(store.insert_experiment_order("shadow_c4", 2, shadow_order("no-event", "m", "NO"))));

  const ResultsSummary s = must(store.results_summary());
  EXPECT_EQ(s.shadow_c_forward.orders, 1u);
  EXPECT_DOUBLE_EQ(s.shadow_c_forward.stake, 4.8);
  EXPECT_DOUBLE_EQ(s.shadow_c_forward.gross_pnl, 0.8);
  EXPECT_NEAR(s.shadow_c_forward.fees, 0.132, 1e-12);
  EXPECT_NEAR(s.shadow_c_forward.net_pnl, 0.668, 1e-12);
  EXPECT_EQ(s.shadow_c_yes, s.shadow_c_forward);
  EXPECT_EQ(s.shadow_c_no, FeeSummary{});

  EXPECT_EQ(s.shadow_c4_forward.orders, 2u);
  EXPECT_DOUBLE_EQ(s.shadow_c4_forward.stake, 20.0);
  EXPECT_NEAR(s.shadow_c4_forward.gross_pnl, -1.01, 1e-12);
  EXPECT_NEAR(s.shadow_c4_forward.fees, 0.06, 1e-12);
  EXPECT_NEAR(s.shadow_c4_forward.net_pnl, -1.07, 1e-12);
  EXPECT_EQ(s.shadow_c4_yes, s.shadow_c4_forward);
  EXPECT_EQ(s.shadow_c4_no, FeeSummary{});
  EXPECT_EQ(s.shadow_c4_events, 2u);
  EXPECT_EQ(s.shadow_c4_repeat_orders, 1u);

  // The paper figures are untouched by the other ledgers.
  EXPECT_EQ(s.fee_aware_forward, FeeSummary{});
  EXPECT_EQ(s.settled_orders, 0u);
}

// Every forward window starts at its marker: one realised order of each kind before the
// markers, one after. All-history figures count both.
TEST_F(ResultsTest, ForwardWindowsStartAtTheirMarkers) {
  const auto book_each_kind = [&](const std::string& tag) {
    NewOrder band = order("band-" + tag, "band-" + tag, "NO");
    band.market_prob = 0.6;
    band.model_prob_family = 0.7;
    settled(band, 10.0);
    const std::int64_t closed = paper(order("closed-" + tag, "closed-" + tag, "YES"));
    must(store.close_order(closed, 0.4, -2.0, 0.0));
    shadow_c("c-" + tag, "NO", 1.0);
    round_trip("shadow_c4", "c4-" + tag, "YES", 1.0);
  };
  clock.advance(-1h);  // before the markers the store wrote when it opened
  book_each_kind("before");
  clock.advance(2h);
  book_each_kind("after");

  ResultsSummary s = must(store.results_summary());
  EXPECT_EQ(s.settled_orders, 2u);
  EXPECT_EQ(s.shadow_no_08_20_all.orders, 2u);
  EXPECT_EQ(s.shadow_no_08_20_forward.orders, 1u);
  EXPECT_EQ(s.allocation_v2_forward.orders, 1u);
  EXPECT_EQ(s.fee_aware_forward.orders, 2u);  // one settled and one closed after the marker
  EXPECT_EQ(s.shadow_c_forward.orders, 1u);
  EXPECT_EQ(s.shadow_c_no.orders, 1u);
  EXPECT_EQ(s.shadow_c4_forward.orders, 1u);
  EXPECT_EQ(s.shadow_c4_events, 1u);
  EXPECT_EQ(s.probability_score.orders, 1u);
  EXPECT_EQ(s.probability_score.family_orders, 1u);

  // The family window has its own marker: moved past every order, it scores none of them.
  db.exec(
      "UPDATE bot_meta SET value = '2026-07-01T14:00:00+00:00' "
      "WHERE key = 'model_family_v1_start'");
  s = must(store.results_summary());
  EXPECT_EQ(s.probability_score.orders, 1u);
  EXPECT_EQ(s.probability_score.family_orders, 0u);
  EXPECT_FALSE(s.probability_score.family_raw_brier.has_value());

  // Without markers every window covers the whole history.
  db.exec("DELETE FROM bot_meta");
  s = must(store.results_summary());
  EXPECT_EQ(s.shadow_no_08_20_forward, s.shadow_no_08_20_all);
  EXPECT_EQ(s.allocation_v2_forward.orders, 2u);
  EXPECT_EQ(s.fee_aware_forward.orders, 4u);
  EXPECT_EQ(s.shadow_c_forward.orders, 2u);
  EXPECT_EQ(s.shadow_c4_forward.orders, 2u);
  EXPECT_EQ(s.shadow_c4_events, 2u);
  EXPECT_EQ(s.probability_score.orders, 2u);
  EXPECT_EQ(s.probability_score.family_orders, 2u);

  // Nor does a marker table that cannot be read fail the summary.
  db.exec("DROP TABLE bot_meta");
  const ResultsSummary unreadable = must(store.results_summary());
  EXPECT_EQ(unreadable, s);
}

TEST_F(ResultsTest, DailyKeepsTheNewest14DatesAndRecentTheLatest20Settled) {
  for (int day = 1; day <= 15; ++day) {
    NewOrder o = order(fmt::format("d{}", day), fmt::format("d{}", day), "NO");
    o.target_date = fmt::format("2026-06-{:02}", day);
    o.entry_fee = 0.5;
    settled(o, day);
  }
  for (int i = 0; i < 10; ++i) {
    NewOrder o = order(fmt::format("late{}", i), fmt::format("late{}", i), "YES");
    o.target_date = "2026-06-15";
    o.bucket = fmt::format("b{}", i);
    settled(o, 1.0);
  }
  const std::int64_t closed = paper(order("closed", "m", "NO"));
  must(store.close_order(closed, 0.5, 0.0, 0.0));

  const ResultsSummary s = must(store.results_summary());
  ASSERT_EQ(s.daily.size(), 14u);
  EXPECT_EQ(s.daily.front(), (DailyPnl{"2026-06-15", 15.0 - 0.5 + 10.0}));
  EXPECT_EQ(s.daily.back(), (DailyPnl{"2026-06-02", 1.5}));
  for (std::size_t i = 1; i < s.daily.size(); ++i) {
    EXPECT_GT(s.daily[i - 1].target_date, s.daily[i].target_date);
  }
  // Newest entry first; the closed order is not listed.
  ASSERT_EQ(s.recent.size(), 20u);
  EXPECT_EQ(s.recent.front().bucket, "b9");
  EXPECT_EQ(s.recent[9].bucket, "b0");
  EXPECT_EQ(s.recent[10], (RecentSettlement{"Test", "20°C", "NO", 10.0, 15.0 - 0.5}));
  EXPECT_EQ(s.recent.back(), (RecentSettlement{"Test", "20°C", "NO", 10.0, 6.0 - 0.5}));
}

TEST_F(ResultsTest, RealisedRowsWithoutPnlAreLeftOutOfTheLists) {
  NewOrder kept = order("kept", "m1", "NO");
  kept.target_date = "2026-06-01";
  settled(kept, 2.0);
  NewOrder no_pnl = order("no-pnl", "m2", "NO");
  no_pnl.target_date = "2026-06-02";
  // Not reachable through the ledger's own writes; an older writer could leave it.
  db.exec(fmt::format("UPDATE paper_orders SET status = 'settled', pnl = NULL WHERE id = {}",
                      paper(no_pnl)));

  const ResultsSummary s = must(store.results_summary());
  EXPECT_EQ(s.daily, (std::vector<DailyPnl>{{"2026-06-01", 2.0}}));
  EXPECT_EQ(s.recent, (std::vector<RecentSettlement>{{"Test", "20°C", "NO", 10.0, 2.0}}));
  EXPECT_EQ(s.settled_orders, 2u);
  EXPECT_DOUBLE_EQ(s.total_pnl, 2.0);
}

TEST_F(ResultsTest, DatabaseErrorsFailTheWholeSummary) {
  settled(order("ev", "m1", "NO"), 1.0);
  db.exec("DROP TABLE experiment_orders");
  const auto result = store.results_summary();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, SQLITE_ERROR);
  EXPECT_EQ(result.error().message, "no such table: experiment_orders");
}

TEST_F(ResultsTest, FeeSummaryRefusesAScopeOutsideTheEnum) {
  const auto result = store.fee_summary(static_cast<FeeScope>(99), std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "unknown fee summary scope");
}

}  // namespace
}  // namespace korrin::store
