// Results and summaries of the ledger: open, settled and closed figures, forward windows
// from the start markers, gross versus net, and probability scores.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "korrin/store.h"
#include "korrin/store/connection.h"
#include "korrin/store/summary_passes.h"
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
    must(store.settle_order(Ledger::Paper, id, pnl));
    return id;
  }
  // A realised "shadow_c" order on its own event: settled, or closed when `exit_fee` is set.
  void shadow_c(const std::string& event, edge::Side side, double pnl,
                std::optional<double> exit_fee = std::nullopt) {
    ASSERT_TRUE(must(store.insert_shadow_order("shadow_c", shadow_order(event, "m", side))));
    const std::int64_t id = db.integer("SELECT MAX(id) FROM shadow_orders");
    if (exit_fee) {
      ASSERT_TRUE(must(store.close_shadow_order(id, {0.5, pnl, *exit_fee, "exit"})));
    } else {
      must(store.settle_order(Ledger::Shadow, id, pnl));
    }
  }
  // A closed first round trip of `experiment` on its own event.
  void round_trip(const std::string& experiment, const std::string& event, edge::Side side,
                  double pnl) {
    ASSERT_TRUE(must(store.insert_experiment_order(experiment, 2, shadow_order(event, "m", side))));
    const std::int64_t id = db.integer("SELECT MAX(id) FROM experiment_orders");
    ASSERT_TRUE(must(store.close_experiment_order(id, {0.5, pnl, 0.0, "exit"})));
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
  paper(order("pending", "m-pending", edge::Side::No));
  settled(order("shadow", "m-shadow", edge::Side::No), 5.0);
  settled(order("yes", "m-yes", edge::Side::Yes), 5.0);
  NewOrder high = order("high-edge", "m-high", edge::Side::No);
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
    edge::Side side;
    double edge;
    bool settle;
    bool in_band;
  };
  const Case cases[] = {
      {"lower bound", edge::Side::No, 0.08, true, true},
      {"below lower bound", edge::Side::No, 0.0799, true, false},
      {"just under upper bound", edge::Side::No, 0.1999, true, true},
      {"upper bound", edge::Side::No, 0.20, true, false},
      {"YES side", edge::Side::Yes, 0.15, true, false},
      {"still open", edge::Side::No, 0.15, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewOrder o = order(c.name, c.name, c.side);
    o.edge = c.edge;
    const std::int64_t id = paper(o);
    if (c.settle) must(store.settle_order(Ledger::Paper, id, -10.0));
    const ShadowSummary band = must(store.shadow_summary(std::nullopt));
    EXPECT_EQ(band.orders, c.in_band ? 1u : 0u);
    // A loss is no win, and its stake and pnl are summed as booked.
    EXPECT_EQ(band, c.in_band ? (ShadowSummary{1, 0, 10.0, -10.0}) : ShadowSummary{});
    EXPECT_EQ(must(store.results_summary()).shadow_no_08_20_all, band);
    db.exec("DELETE FROM paper_orders");
  }
}

TEST_F(ResultsTest, FeesMakeNetFiguresAndScoresUseEachSidesProbability) {
  NewOrder o = order("fees", "m1", edge::Side::No);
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
  EXPECT_EQ(s.recent[0], (RecentSettlement{"Test", "20°C", edge::Side::No, 7.0, 3.0 - 0.105}));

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
  NewOrder lost = order("lost", "m1", edge::Side::Yes);
  lost.model_prob = 0.3;
  lost.market_prob = 0.4;  // no corrected or family probability
  settled(lost, -10.0);
  settled(order("unpriced", "m2", edge::Side::Yes), 10.0);  // no market probability: not scored
  NewOrder open = order("open", "m3", edge::Side::Yes);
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
  const std::int64_t id = paper(order("ev", "m1", edge::Side::No));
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

// The ledger's figures are read in one pass; each must equal the figure's own query.
TEST_F(ResultsTest, PaperFiguresEqualTheirSingleQueries) {
  for (int i = 0; i < 24; ++i) {
    NewOrder o = order(fmt::format("e{}", i), fmt::format("m{}", i),
                       i % 2 ? edge::Side::Yes : edge::Side::No);
    o.target_date = i % 8 < 4 ? "2026-06-30" : "2026-07-02";  // half before today
    o.usd = 1.0 + i * 0.37;
    o.entry_fee = i * 0.013;
    const std::int64_t id = paper(o);
    if (i % 4 == 1) must(store.settle_order(Ledger::Paper, id, i % 3 ? 0.1 * i : -0.7 * i));
    if (i % 4 == 2) must(store.close_order(id, 0.3, -0.11 * i, 0.02));
    if (i % 4 == 3) must(store.settle_order(Ledger::Paper, id, 0.0));  // neither a win nor a loss
  }
  const ResultsSummary s = must(store.results_summary());
  const auto count = [&](const std::string& sql) {
    return static_cast<std::uint64_t>(db.integer(sql));
  };
  EXPECT_EQ(s.open_orders, count("SELECT COUNT(*) FROM paper_orders WHERE status = 'open'"));
  EXPECT_DOUBLE_EQ(s.open_stake,
                   db.real("SELECT COALESCE(SUM(usd + entry_fee), 0) FROM paper_orders "
                           "WHERE status = 'open'"));
  EXPECT_EQ(s.pending_resolution_orders,
            count("SELECT COUNT(*) FROM paper_orders WHERE status = 'open' AND "
                  "target_date < '2026-07-01'"));
  EXPECT_DOUBLE_EQ(
      s.pending_resolution_stake,
      db.real("SELECT COALESCE(SUM(usd + entry_fee), 0) FROM paper_orders WHERE status = "
              "'open' AND target_date < '2026-07-01'"));
  EXPECT_EQ(s.settled_orders, count("SELECT COUNT(*) FROM paper_orders WHERE status = 'settled'"));
  EXPECT_EQ(s.wins,
            count("SELECT COUNT(*) FROM paper_orders WHERE status = 'settled' AND pnl > 0"));
  EXPECT_DOUBLE_EQ(
      s.total_pnl,
      db.real("SELECT COALESCE(SUM(pnl), 0) FROM paper_orders WHERE status = 'settled'"));
  EXPECT_EQ(s.closed_orders, count("SELECT COUNT(*) FROM paper_orders WHERE status = 'closed'"));
  EXPECT_DOUBLE_EQ(
      s.closed_pnl,
      db.real("SELECT COALESCE(SUM(pnl), 0) FROM paper_orders WHERE status = 'closed'"));
  EXPECT_GT(s.pending_resolution_orders, 0u);
  EXPECT_LT(s.pending_resolution_orders, s.open_orders);
  EXPECT_LT(s.wins, s.settled_orders);
}

TEST_F(ResultsTest, PendingResolutionFollowsTheClocksDate) {
  NewOrder yesterday = order("yesterday", "m1", edge::Side::No);
  yesterday.target_date = "2026-06-30";
  yesterday.entry_fee = 0.25;
  paper(yesterday);
  NewOrder today = order("today", "m2", edge::Side::No);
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
  NewShadowOrder o = shadow_order("trend-event", "trend-market", edge::Side::Yes);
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
  ASSERT_TRUE(must(store.close_shadow_order(shadow_id, {0.70, 0.8, 0.084, "trend_reversal"})));
  ASSERT_FALSE(must(store.close_shadow_order(shadow_id, {0.50, -0.8, 0.1, "duplicate"})));
  // Other policies, open orders and other experiments stay out.
  ASSERT_TRUE(must(
      store.insert_shadow_order("shadow_b", shadow_order("trend-event", "m", edge::Side::No))));
  must(store.settle_order(Ledger::Shadow, db.integer("SELECT MAX(id) FROM shadow_orders"), 5.0));
  ASSERT_TRUE(
      must(store.insert_shadow_order("shadow_c", shadow_order("open-event", "m", edge::Side::No))));
  round_trip("shadow_c5", "other-event", edge::Side::No, 3.0);

  // "shadow_c4": two round trips on one event, then the cap.
  const auto enter = [&](const std::string& market) {
    return must(store.insert_experiment_order(
        "shadow_c4", 2, shadow_order("cycle-event", market, edge::Side::Yes)));
  };
  const auto open_id = [&] { return must(store.open_experiment_orders("shadow_c4")).at(0).id; };
  const auto observe = [&] {
    must(store.observe_experiment_rearm("shadow_c4", "cycle-event", false, 0));
  };
  ASSERT_TRUE(enter("m1"));
  ASSERT_FALSE(enter("m-while-open"));
  ASSERT_TRUE(must(store.close_experiment_order(open_id(), {0.60, 0.99, 0.06, "trend_reversal"})));
  ASSERT_FALSE(enter("m-before-neutral"));
  observe();
  observe();
  ASSERT_TRUE(enter("m2"));
  ASSERT_TRUE(must(store.close_experiment_order(open_id(), {0.40, -2.0, 0.0, "trend_reversal"})));
  observe();
  ASSERT_FALSE(enter("m3"));
  // A NO round trip on a second event, still open: counted as an event, not as a result.
  ASSERT_TRUE(must(store.insert_experiment_order("shadow_c4", 2,
                                                 shadow_order("no-event", "m", edge::Side::No))));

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
    NewOrder band = order("band-" + tag, "band-" + tag, edge::Side::No);
    band.market_prob = 0.6;
    band.model_prob_family = 0.7;
    settled(band, 10.0);
    const std::int64_t closed = paper(order("closed-" + tag, "closed-" + tag, edge::Side::Yes));
    must(store.close_order(closed, 0.4, -2.0, 0.0));
    shadow_c("c-" + tag, edge::Side::No, 1.0);
    round_trip("shadow_c4", "c4-" + tag, edge::Side::Yes, 1.0);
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
    NewOrder o = order(fmt::format("d{}", day), fmt::format("d{}", day), edge::Side::No);
    o.target_date = fmt::format("2026-06-{:02}", day);
    o.entry_fee = 0.5;
    settled(o, day);
  }
  for (int i = 0; i < 10; ++i) {
    NewOrder o = order(fmt::format("late{}", i), fmt::format("late{}", i), edge::Side::Yes);
    o.target_date = "2026-06-15";
    o.bucket = fmt::format("b{}", i);
    settled(o, 1.0);
  }
  const std::int64_t closed = paper(order("closed", "m", edge::Side::No));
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
  EXPECT_EQ(s.recent[10], (RecentSettlement{"Test", "20°C", edge::Side::No, 10.0, 15.0 - 0.5}));
  EXPECT_EQ(s.recent.back(), (RecentSettlement{"Test", "20°C", edge::Side::No, 10.0, 6.0 - 0.5}));
}

TEST_F(ResultsTest, RealisedRowsWithoutPnlAreLeftOutOfTheLists) {
  NewOrder kept = order("kept", "m1", edge::Side::No);
  kept.target_date = "2026-06-01";
  settled(kept, 2.0);
  NewOrder no_pnl = order("no-pnl", "m2", edge::Side::No);
  no_pnl.target_date = "2026-06-02";
  // Not reachable through the ledger's own writes; an older writer could leave it.
  db.exec(fmt::format("UPDATE paper_orders SET status = 'settled', pnl = NULL WHERE id = {}",
                      paper(no_pnl)));

  const ResultsSummary s = must(store.results_summary());
  EXPECT_EQ(s.daily, (std::vector<DailyPnl>{{"2026-06-01", 2.0}}));
  EXPECT_EQ(s.recent, (std::vector<RecentSettlement>{{"Test", "20°C", edge::Side::No, 10.0, 2.0}}));
  EXPECT_EQ(s.settled_orders, 2u);
  EXPECT_DOUBLE_EQ(s.total_pnl, 2.0);
}

TEST_F(ResultsTest, DatabaseErrorsFailTheWholeSummary) {
  settled(order("ev", "m1", edge::Side::No), 1.0);
  db.exec("DROP TABLE experiment_orders");
  const auto result = store.results_summary();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().sqlite_code, SQLITE_ERROR);
  EXPECT_EQ(result.error().message, "no such table: experiment_orders");
}

TEST_F(ResultsTest, FeeSummaryRefusesAScopeOutsideTheEnum) {
  const auto result = store.fee_summary(static_cast<FeeScope>(99), std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "unknown fee summary scope");
}

// ---- One read per table, held to the statements ----

// A ledger where the order of every sum shows in its last bits: amounts from cents to
// millions, shadow and experiment orders entered out of their events' text order (their
// figures are summed by event), sixteen target dates, realised orders without pnl, rows of
// every status, and each start marker inside the history.
class OnePassTest : public ResultsTest {
 protected:
  void SetUp() override {
    auto scope = must(store.begin());  // one commit: the file is written once
    clock.set(kStart - 240h);
    for (int i = 0; i < 240; ++i) {
      clock.advance(1h);
      NewOrder o = order(fmt::format("e{}", i), fmt::format("m{}", i),
                         i % 3 ? edge::Side::No : edge::Side::Yes);
      o.target_date = fmt::format("2026-06-{:02}", 1 + (i * 7) % 16);
      o.usd = amount();
      o.entry_fee = amount() / 100;
      const double edges[] = {0.08, 0.2, 0.0799, uniform(0.02, 0.3)};
      o.edge = edges[i % 4];
      o.model_prob = uniform(0.0, 1.0);
      if (i % 5 != 0) o.model_prob_corr = uniform(0.0, 1.0);
      if (i % 7 != 0) o.model_prob_family = uniform(0.0, 1.0);
      if (i % 3 != 0) o.model_prob_family_corr = uniform(0.0, 1.0);
      if (i % 11 != 0) o.market_prob = uniform(0.0, 1.0);
      must(store.insert_order(o));
      const std::int64_t id = i + 1;
      if (i % 6 == 1) must(store.close_order(id, 0.5, signed_amount(), amount() / 100));
      if (i % 6 > 1)
        must(store.settle_order(Ledger::Paper, id, i % 17 == 0 ? 0.0 : signed_amount()));
    }
    std::vector<int> events(48);
    std::iota(events.begin(), events.end(), 0);
    std::shuffle(events.begin(), events.end(), rng);
    clock.set(kStart - 240h);
    for (int k = 0; k < 48; ++k) {
      clock.advance(5h);
      const std::string event = fmt::format("ev-{:02}", events[k]);
      NewShadowOrder o = shadow_order(event, "m", k % 2 ? edge::Side::Yes : edge::Side::No);
      o.usd = amount();
      o.entry_fee = amount() / 100;
      ASSERT_TRUE(must(store.insert_shadow_order(k % 4 == 0 ? "shadow_b" : "shadow_c", o)));
      const std::int64_t id = k + 1;
      if (k % 3 == 1)
        must(store.close_shadow_order(id, {0.5, signed_amount(), amount() / 100, "x"}));
      if (k % 3 == 2) must(store.settle_order(Ledger::Shadow, id, signed_amount()));
      const char* experiment = k % 5 == 0 ? "shadow_c5" : "shadow_c4";
      experiment_order(experiment, event, 1, k % 2 ? "NO" : "YES", "closed", signed_amount());
      const char* statuses[] = {"open", "settled", "closed"};
      experiment_order(experiment, event, 2, k % 3 ? "YES" : "NO", statuses[k % 3],
                       k % 3 == 0 ? std::nullopt : std::optional<double>(signed_amount()));
    }
    clock.set(kStart);
    must(scope.commit());
    db.exec("BEGIN;" + experiments_ + "COMMIT;");
    // Realised without pnl, as an older writer could leave them (a settled and a closed one).
    db.exec("UPDATE paper_orders SET pnl = NULL WHERE id IN (3, 8)");

    const std::pair<const char*, std::chrono::hours> markers[] = {
        {"shadow_no_08_20_start", 200h},   {"allocation_v2_start", 150h},
        {"fee_accounting_v1_start", 120h}, {"prob_score_v1_start", 180h},
        {"model_family_v1_start", 100h},   {"shadow_c_start", 130h},
        {"shadow_c4_start", 90h},
    };
    for (const auto& [key, before] : markers) {
      db.exec(fmt::format("UPDATE bot_meta SET value = '{}' WHERE key = '{}'",
                          format_timestamp(kStart - before), key));
    }
  }

  std::optional<std::string> marker(const char* key) { return must(store.start_marker(key)); }

  // An amount of any size from a cent to a million, and one of either sign.
  double amount() { return std::pow(10.0, uniform(-2.0, 6.0)); }
  double signed_amount() { return uniform(0.0, 1.0) < 0.5 ? -amount() : amount(); }
  double uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  }

  // An experiment order as written at now, of any cycle and status, kept for one batch.
  void experiment_order(const char* experiment, const std::string& event, int cycle,
                        const char* side, const char* status, std::optional<double> pnl) {
    experiments_ += fmt::format(
        "INSERT INTO experiment_orders (experiment, cycle_no, ts, event_slug, market_id, city, "
        "kind, target_date, bucket, side, price, shares, usd, model_prob, edge, net_edge, "
        "fee_rate, fee_exponent, entry_fee, exit_fee, status, pnl, closed_ts) VALUES ('{}', {}, "
        "'{}', '{}', 'm', 'Test', 'highest', '2099-01-01', '20C', '{}', 0.5, 20, {:.17g}, 0.5, "
        "0.1, 0.1, 0, 1, {:.17g}, {:.17g}, '{}', {}, {});",
        experiment, cycle, Store::now(), event, side, amount(), amount() / 100, amount() / 100,
        status, pnl ? fmt::format("{:.17g}", *pnl) : "NULL",
        std::string_view(status) == "closed" ? "'" + Store::now() + "'" : "NULL");
  }

  detail::PaperWindows paper_windows() {
    return detail::PaperWindows{"2026-07-01",
                                marker("shadow_no_08_20_start"),
                                marker("allocation_v2_start"),
                                marker("fee_accounting_v1_start"),
                                marker("prob_score_v1_start"),
                                marker("model_family_v1_start")};
  }

  std::mt19937_64 rng{20260701};
  std::string experiments_;
};

TEST_F(OnePassTest, EveryFigureEqualsItsStatementToTheBit) {
  const ResultsSummary s = must(store.results_summary());
  // The fixture reaches what it should.
  EXPECT_EQ(s.daily.size(), 14u);
  EXPECT_GT(s.shadow_no_08_20_all.orders, s.shadow_no_08_20_forward.orders);
  EXPECT_GT(s.probability_score.orders, s.probability_score.family_orders);
  EXPECT_GT(s.shadow_c_yes.orders, 0u);
  EXPECT_GT(s.shadow_c4_no.orders, 0u);

  // Each group came from its one-pass read, which counted the activity of its table too.
  auto conn = must(detail::Connection::open(path, /*read_only=*/true));
  const detail::ActivityWindow window = detail::activity_window();
  ResultsSummary read;
  detail::PassExtras extras;
  ASSERT_TRUE(detail::read_paper_figures(*conn, paper_windows(), window, read, extras));
  ASSERT_TRUE(detail::read_shadow_c_figures(*conn, marker("shadow_c_start"), window, read, extras));
  ASSERT_TRUE(
      detail::read_shadow_c4_figures(*conn, marker("shadow_c4_start"), window, read, extras));
  read.recent = s.recent;
  EXPECT_EQ(read, s);
  const DashboardActivity activity = must(store.dashboard_activity_24h());
  EXPECT_GT(activity.paper_opened, 0u);
  EXPECT_GT(activity.shadow_c_closed, 0u);
  EXPECT_GT(activity.shadow_c4_closed, 0u);
  EXPECT_GT(activity.shadow_c4_open_stake, 0.0);
  extras.activity.snapshots = activity.snapshots;  // the one part no pass reads
  EXPECT_EQ(extras.activity, activity);
  EXPECT_EQ(extras.first_open_paper_id,
            db.integer("SELECT MIN(id) FROM paper_orders WHERE status = 'open'"));
  EXPECT_EQ(extras.last_open_paper_id,
            db.integer("SELECT MAX(id) FROM paper_orders WHERE status = 'open'"));
  const std::vector<OpenOrderRow> positions = must(store.open_orders_list());
  DashboardFigures figures = store.dashboard_figures();
  EXPECT_EQ(must(std::move(figures.results)), s);
  EXPECT_EQ(must(std::move(figures.activity)), activity);
  EXPECT_EQ(must(std::move(figures.positions)), positions);

  // The statements of the building blocks.
  EXPECT_EQ(s.shadow_no_08_20_all, must(store.shadow_summary(std::nullopt)));
  EXPECT_EQ(s.shadow_no_08_20_forward, must(store.shadow_summary(marker("shadow_no_08_20_start"))));
  EXPECT_EQ(s.allocation_v2_forward, must(store.summary_since(marker("allocation_v2_start"))));
  EXPECT_EQ(s.probability_score, must(store.probability_score(marker("prob_score_v1_start"),
                                                              marker("model_family_v1_start"))));
  const struct {
    FeeScope scope;
    const char* marker;
    FeeSummary ResultsSummary::*field;
  } fees[] = {
      {FeeScope::Paper, "fee_accounting_v1_start", &ResultsSummary::fee_aware_forward},
      {FeeScope::ShadowC, "shadow_c_start", &ResultsSummary::shadow_c_forward},
      {FeeScope::ShadowCYes, "shadow_c_start", &ResultsSummary::shadow_c_yes},
      {FeeScope::ShadowCNo, "shadow_c_start", &ResultsSummary::shadow_c_no},
      {FeeScope::ShadowC4, "shadow_c4_start", &ResultsSummary::shadow_c4_forward},
      {FeeScope::ShadowC4Yes, "shadow_c4_start", &ResultsSummary::shadow_c4_yes},
      {FeeScope::ShadowC4No, "shadow_c4_start", &ResultsSummary::shadow_c4_no},
  };
  for (const auto& f : fees) {
    SCOPED_TRACE(static_cast<int>(f.scope));
    EXPECT_EQ(s.*f.field, must(store.fee_summary(f.scope, marker(f.marker))));
  }
  const std::string c4_since = "FROM experiment_orders WHERE experiment = 'shadow_c4' AND ts >= '" +
                               *marker("shadow_c4_start") + "'";
  const auto count = [&](const std::string& sql) {
    return static_cast<std::uint64_t>(db.integer(sql));
  };
  EXPECT_EQ(s.shadow_c4_events, count("SELECT COUNT(DISTINCT event_slug) " + c4_since));
  EXPECT_EQ(s.shadow_c4_repeat_orders, count("SELECT COUNT(*) " + c4_since + " AND cycle_no > 1"));

  // The open to closed figures and the daily list by their own statements: a value of
  // another type than its column declares, where no figure reads it (an open order's market
  // probability), sends the paper figures to the statements.
  db.exec("UPDATE paper_orders SET market_prob = 'unknown' WHERE status = 'open'");
  EXPECT_FALSE(detail::read_paper_figures(*conn, paper_windows(), window, read, extras));
  EXPECT_EQ(must(store.results_summary()), s);
  figures = store.dashboard_figures();
  EXPECT_EQ(must(std::move(figures.results)), s);
  EXPECT_EQ(must(std::move(figures.activity)), activity);
  EXPECT_EQ(must(std::move(figures.positions)), positions);
}

// SQL compares and adds a value of another type than its column declares by its own rules:
// the figures then come from the statements, which apply them.
TEST_F(ResultsTest, ValuesOfAnotherTypeCountAsSqlCountsThem) {
  struct Case {
    const char* name;
    const char* update;
  };
  const Case cases[] = {
      // A text sorts after every number: a win, though it adds nothing to the pnl.
      {"text pnl", "UPDATE paper_orders SET pnl = '5 USD' WHERE status = 'settled'"},
      // Not a number, so above every edge: outside the band even though it starts "0.1".
      {"text edge", "UPDATE paper_orders SET edge = '0.1 net'"},
      // A blob sorts after every text: inside a window that opens in 2100.
      {"blob timestamp", "UPDATE paper_orders SET ts = CAST('2000-01-01' AS BLOB)"},
      // A blob is not the text 'YES'.
      {"blob side", "UPDATE shadow_orders SET side = CAST('YES' AS BLOB)"},
      // A text cycle number sorts after 1: a repeat.
      {"text cycle", "UPDATE experiment_orders SET cycle_no = '1st'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settled(order("band", "m1", edge::Side::No), 5.0);
    shadow_c("shadow-event", edge::Side::Yes, 2.0);
    round_trip("shadow_c4", "c4-event", edge::Side::Yes, 1.0);
    const std::string far = "2100-01-01T00:00:00+00:00";
    db.exec("UPDATE bot_meta SET value = '" + far + "' WHERE key = 'allocation_v2_start'");
    db.exec(c.update);

    const ResultsSummary s = must(store.results_summary());
    const auto count = [&](const std::string& sql) {
      return static_cast<std::uint64_t>(db.integer(sql));
    };
    EXPECT_EQ(s.wins,
              count("SELECT COUNT(*) FROM paper_orders WHERE status = 'settled' AND pnl > 0"));
    EXPECT_EQ(s.shadow_no_08_20_all, must(store.shadow_summary(std::nullopt)));
    EXPECT_EQ(s.allocation_v2_forward, must(store.summary_since(far)));
    EXPECT_EQ(s.shadow_c_yes, must(store.fee_summary(FeeScope::ShadowCYes,
                                                     must(store.start_marker("shadow_c_start")))));
    EXPECT_EQ(s.shadow_c4_repeat_orders,
              count("SELECT COUNT(*) FROM experiment_orders WHERE cycle_no > 1"));
    for (const char* table :
         {"paper_orders", "shadow_orders", "experiment_orders", "experiment_rearms"}) {
      db.exec(fmt::format("DELETE FROM {}", table));
    }
  }
}

}  // namespace
}  // namespace korrin::store
