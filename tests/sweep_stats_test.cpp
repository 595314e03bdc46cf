#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "korrin/sweep.h"

namespace korrin::sweep {
namespace {

std::string date_of(std::size_t i) { return fmt::format("2026-07-{:02}", i + 1); }

// A variant with one day per pnl from 2026-07-01 on, each staking 10.
VariantResult variant(std::string name, const std::vector<double>& pnls,
                      std::vector<Setting> settings = {}) {
  VariantResult v;
  v.variant = {std::move(name), std::move(settings)};
  for (std::size_t i = 0; i < pnls.size(); ++i) {
    v.days.push_back({date_of(i), 1, pnls[i] > 0 ? 1u : 0u, 10.0, pnls[i]});
    v.orders += 1;
    v.stake += 10.0;
    v.net_pnl += pnls[i];
  }
  complete(v);
  return v;
}

// Three variants over six days. Folds of K = 3 take two dates each:
//         fold 1   fold 2   fold 3   whole   daily Sharpe
//   a     5  5    -3 -3    -2 -2       0     0
//   b     0  1     4  4    -1 -1       7     0.503610155185335
//   c    -2 -2     1  1     6  6      10     0.4610694459770735
std::vector<VariantResult> three_variants() {
  return {variant("a", {5, 5, -3, -3, -2, -2}), variant("b", {0, 1, 4, 4, -1, -1}),
          variant("c", {-2, -2, 1, 1, 6, 6})};
}

TEST(SweepWalkForwardTest, ChoosesOnEarlierFoldsAndComparesWithHindsight) {
  struct Case {
    const char* name;
    int folds;
    Metric metric;
    std::vector<std::optional<std::size_t>> chosen;  // per fold
    std::vector<double> fold_pnl;                    // the chosen variant's, per fold
    double walked_pnl;
    double walked_stake;
    std::size_t best;
    double in_sample_pnl;
  };
  const std::vector<Case> cases = {
      // Fold 2: a leads fold 1 with 10 and makes -6; fold 3: b leads folds 1-2 with 9 (a 4,
      // c -2) and makes -2. In hindsight c (10) is best and makes 14 on folds 2-3.
      {"net pnl, K=3", 3, Metric::NetPnl, {std::nullopt, 0, 1}, {0, -6, -2}, -8, 40, 2, 14},
      // Equal stakes rank ROI as net pnl.
      {"roi, K=3", 3, Metric::Roi, {std::nullopt, 0, 1}, {0, -6, -2}, -8, 40, 2, 14},
      // Fold 1: only b varies (a and c have no Sharpe ratio); folds 1-2: b 1.09 beats a 0.22.
      // b is also best over the whole period: walked equals hindsight.
      {"sharpe, K=3", 3, Metric::Sharpe, {std::nullopt, 1, 1}, {0, 8, -2}, 6, 40, 1, 6},
      // Folds of three dates: a leads fold 1 with 7 and makes -7; c makes 13 on fold 2.
      {"net pnl, K=2", 2, Metric::NetPnl, {std::nullopt, 0}, {0, -7}, -7, 30, 2, 13},
  };
  const std::vector<VariantResult> variants = three_variants();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WalkForward wf = walk_forward(variants, c.folds, c.metric);
    EXPECT_EQ(wf.metric, c.metric);
    ASSERT_EQ(wf.folds.size(), c.chosen.size());
    for (std::size_t f = 0; f < wf.folds.size(); ++f) {
      SCOPED_TRACE(f);
      EXPECT_EQ(wf.folds[f].chosen, c.chosen[f]);
      EXPECT_DOUBLE_EQ(wf.folds[f].chosen_totals.net_pnl, c.fold_pnl[f]);
      if (c.chosen[f]) {
        EXPECT_EQ(wf.folds[f].chosen_name, variants[*c.chosen[f]].variant.name);
      }
    }
    EXPECT_DOUBLE_EQ(wf.walked.net_pnl, c.walked_pnl);
    EXPECT_DOUBLE_EQ(wf.walked.stake, c.walked_stake);
    ASSERT_TRUE(wf.walked.roi.has_value());
    EXPECT_DOUBLE_EQ(*wf.walked.roi, c.walked_pnl / c.walked_stake);
    EXPECT_EQ(wf.in_sample_best, c.best);
    EXPECT_EQ(wf.in_sample_name, variants[c.best].variant.name);
    EXPECT_DOUBLE_EQ(wf.in_sample.net_pnl, c.in_sample_pnl);
    EXPECT_DOUBLE_EQ(wf.in_sample.stake, c.walked_stake);
  }
}

TEST(SweepWalkForwardTest, FoldsCutTheUnionOfDatesIntoConsecutiveRuns) {
  // Seven dates over two variants: K = 3 gives 3, 2 and 2 dates.
  VariantResult x = variant("x", {1, 1, 1, 1, 1, 1, 1});
  VariantResult y = variant("y", {2});
  y.days[0].date = "2026-06-30";
  x.days.erase(x.days.begin() + 3);  // x has no 07-04: six dates of x and one of y
  const std::vector<VariantResult> variants = {x, y};
  struct Case {
    int folds;
    std::vector<std::pair<std::string, std::string>> bounds;
    std::vector<std::size_t> dates;
  };
  const std::vector<Case> cases = {
      {3,
       {{"2026-06-30", "2026-07-02"}, {"2026-07-03", "2026-07-05"}, {"2026-07-06", "2026-07-07"}},
       {3, 2, 2}},
      {1, {{"2026-06-30", "2026-07-07"}}, {7}},
      {9, {}, {1, 1, 1, 1, 1, 1, 1}},
      {0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folds);
    const WalkForward wf = walk_forward(variants, c.folds, Metric::NetPnl);
    ASSERT_EQ(wf.folds.size(), c.dates.size());
    for (std::size_t f = 0; f < c.dates.size(); ++f) {
      EXPECT_EQ(wf.folds[f].dates, c.dates[f]);
      if (!c.bounds.empty()) {
        EXPECT_EQ(wf.folds[f].first_date, c.bounds[f].first);
        EXPECT_EQ(wf.folds[f].last_date, c.bounds[f].second);
      }
    }
    if (c.dates.size() < 2) {
      EXPECT_EQ(wf.walked, Totals{});
      EXPECT_EQ(wf.in_sample, Totals{});
    }
    EXPECT_EQ(wf.in_sample_best, 0u);  // x makes 6 against y's 2
  }
}

TEST(SweepWalkForwardTest, TiesGoToTheFirstVariantAndFailedVariantsAreNoCandidates) {
  VariantResult failed = variant("failed", {9, 9, 9, 9});
  failed.error = "replay failed";
  const std::vector<VariantResult> variants = {failed, variant("first", {1, 2, 3, 4}),
                                               variant("second", {1, 2, 3, 4})};
  const WalkForward wf = walk_forward(variants, 2, Metric::NetPnl);
  ASSERT_EQ(wf.folds.size(), 2u);
  EXPECT_EQ(wf.folds[1].chosen, 1u);
  EXPECT_EQ(wf.in_sample_best, 1u);
  EXPECT_DOUBLE_EQ(wf.walked.net_pnl, 7.0);
}

TEST(SweepStatsTest, NormalQuantileMatchesAnIndependentInverse) {
  // Python 3: statistics.NormalDist().inv_cdf(p).
  struct Case {
    double p;
    double want;
  };
  const std::vector<Case> cases = {
      {1e-10, -6.361340902404056},
      {0.001, -3.090232306167813},
      {0.02425, -1.9729610513118845},
      {0.3, -0.5244005127080407},
      {0.5, 0.0},
      {0.9, 1.2815515655446008},
      {0.975, 1.9599639845400536},
      {0.999999, 4.753424308817089},
      {2.0 / 3.0, 0.43072729929545767},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p);
    EXPECT_NEAR(normal_quantile(c.p), c.want, 1e-12 * std::max(1.0, std::abs(c.want)));
    EXPECT_NEAR(normal_cdf(normal_quantile(c.p)), c.p, 1e-15 + 1e-12 * c.p);
  }
  EXPECT_EQ(normal_quantile(0.0), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(normal_quantile(1.0), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(normal_quantile(1.5)));
  EXPECT_TRUE(std::isnan(normal_quantile(-0.1)));
}

TEST(SweepStatsTest, DeflatedSharpeOfTheInSampleBest) {
  // Worked with Python 3 (statistics.NormalDist, mean, stdev, variance) for c, the best by
  // net pnl among a, b, c:
  //   trial Sharpe ratios 0, 0.503610155185335, 0.4610694459770735; sample variance
  //   V = 0.07800298905989077; N = 3, g = 0.5772156649015329
  //   SR0 = sqrt(V) * ((1 - g) * inv_cdf(2/3) + g * inv_cdf(1 - 1/(3e)))
  //       = 0.27929 * (0.42278 * 0.43072729929545767 + g * 1.1619569289127327)
  //       = 0.23817989744126183
  //   c's daily pnl -2 -2 1 1 6 6: population skewness 0.29479962014482874, kurtosis 1.5
  //   DSR = cdf((0.46107 - 0.23818) * sqrt(5) / sqrt(1 - 0.29480 * 0.46107 + 0.125 * 0.46107^2))
  //       = 0.7012871424899286
  const std::vector<VariantResult> variants = three_variants();
  const std::optional<DeflatedSharpe> dsr = deflated_sharpe(variants, 2);
  ASSERT_TRUE(dsr.has_value());
  EXPECT_EQ(dsr->variant, 2u);
  EXPECT_EQ(dsr->trials, 3u);
  EXPECT_EQ(dsr->days, 6u);
  EXPECT_NEAR(dsr->sharpe, 0.4610694459770735, 1e-14);
  EXPECT_NEAR(dsr->trials_variance, 0.07800298905989077, 1e-14);
  EXPECT_NEAR(dsr->expected_max, 0.23817989744126183, 1e-12);
  EXPECT_NEAR(dsr->skewness, 0.29479962014482874, 1e-13);
  EXPECT_NEAR(dsr->kurtosis, 1.5, 1e-13);
  EXPECT_NEAR(dsr->probability, 0.7012871424899286, 1e-12);
  EXPECT_EQ(walk_forward(variants, 3, Metric::NetPnl).deflated, dsr);
}

TEST(SweepStatsTest, DeflatedSharpeEdgeCases) {
  VariantResult failed = variant("failed", {3, -1, 2});
  failed.error = "replay failed";
  const VariantResult c = variant("c", {-2, -2, 1, 1, 6, 6});
  struct Case {
    const char* name;
    std::vector<VariantResult> variants;
    std::size_t chosen;
    std::optional<double> want;
  };
  const std::vector<Case> cases = {
      {"one variant", {c}, 0, std::nullopt},
      {"a failed variant is no trial", {c, failed}, 0, std::nullopt},
      {"the chosen variant failed", {failed, c}, 0, std::nullopt},
      {"one day", {variant("one day", {4}), c}, 0, std::nullopt},
      {"no variation", {variant("flat", {1, 1, 1}), c}, 0, std::nullopt},
      {"no such variant", {c, c}, 5, std::nullopt},
      // Equal trials: V = 0, so SR0 = 0 and DSR = cdf(0.46107 * sqrt(5) / sqrt(0.89065003))
      // = 0.8626802403347509 (Python 3, statistics.NormalDist).
      {"equal trials", {c, c}, 1, 0.8626802403347509},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto dsr = deflated_sharpe(k.variants, k.chosen);
    ASSERT_EQ(dsr.has_value(), k.want.has_value());
    if (!dsr) continue;
    EXPECT_EQ(dsr->expected_max, 0.0);
    EXPECT_NEAR(dsr->probability, *k.want, 1e-12);
  }
}

TEST(SweepStatsTest, RoiIntervalFromResampledDays) {
  const auto days_of = [](const std::vector<std::pair<double, double>>& stake_pnl) {
    std::vector<Day> days;
    for (std::size_t i = 0; i < stake_pnl.size(); ++i) {
      days.push_back({date_of(i), 1, 0, stake_pnl[i].first, stake_pnl[i].second});
    }
    return days;
  };
  struct Case {
    const char* name;
    std::vector<Day> days;
    IntervalOptions options;
    std::optional<Interval> want;
  };
  IntervalOptions none;
  none.resamples = 0;
  const std::vector<Case> cases = {
      // Every day returns a quarter of its stake, so every resample does too, exactly.
      {"same roi every day",
       days_of({{10, 2.5}, {4, 1}, {20, 5}, {8, 2}, {2, 0.5}}),
       {},
       Interval{0.25, 0.25}},
      {"too few days", days_of({{10, 1}, {10, 2}, {10, 3}, {10, 4}}), {}, std::nullopt},
      {"no stake", days_of({{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}), {}, std::nullopt},
      {"no resamples", days_of({{10, 1}, {10, 2}, {10, 3}, {10, 4}, {10, 5}}), none, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(roi_interval(c.days, "v", c.options), c.want);
  }

  // Varied days: the interval holds the whole period's ROI, lies within the days' extremes,
  // is the same on every call and depends on the variant's name only through the seed.
  const std::vector<Day> varied =
      days_of({{10, -5}, {10, 8}, {20, 1}, {10, -2}, {5, 4}, {10, 3}, {10, -1}});
  const auto ci = roi_interval(varied, "variant");
  ASSERT_TRUE(ci.has_value());
  const double roi = 8.0 / 75.0;
  EXPECT_LT(ci->lo, roi);
  EXPECT_GT(ci->hi, roi);
  EXPECT_GE(ci->lo, -0.5);
  EXPECT_LE(ci->hi, 0.8);
  EXPECT_EQ(roi_interval(varied, "variant"), ci);
  IntervalOptions other_seed;
  other_seed.seed = 7;
  EXPECT_NE(roi_interval(varied, "variant", other_seed), ci);
}

TEST(SweepStatsTest, QueueModelOfASetting) {
  struct Case {
    std::vector<Setting> settings;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "behind"},
      {{{"kelly_fraction", "0.25"}}, "behind"},
      {{{"maker_queue_model", "\"at_touch\""}}, "at_touch"},
      {{{"maker_queue_model", "'proportional'"}}, "proportional"},
      {{{"maker_queue_model", " \"behind\" "}}, "behind"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(queue_model_of(Variant{"v", c.settings}), c.want);
  }
}

TEST(SweepStatsTest, FillBandsGroupVariantsThatDifferOnlyInTheQueueModel) {
  const auto maker = [](std::string name, std::vector<Setting> settings, double net,
                        std::optional<double> fill_rate, std::optional<double> maker_pnl) {
    VariantResult v;
    v.variant = {std::move(name), std::move(settings)};
    v.net_pnl = net;
    v.maker_fill_rate = fill_rate;
    v.maker_pnl = maker_pnl;
    return v;
  };
  const Setting k1{"kelly_fraction", "0.25"}, k2{"kelly_fraction", "0.5"},
      k3{"kelly_fraction", "0.75"}, k4{"kelly_fraction", "1.0"};
  const Setting touch{"maker_queue_model", "\"at_touch\""};
  const Setting prop{"maker_queue_model", "\"proportional\""};
  const Setting behind{"maker_queue_model", "\"behind\""};
  const Setting cancel{"maker_queue_cancel_fraction", "0.5"};
  VariantResult failed = maker("k1 failed", {k1, touch}, 50, 0.9, 50);
  failed.error = "replay failed";
  const std::vector<VariantResult> variants = {
      maker("k1", {k1}, -1, 0.2, -1),                     // behind by default
      maker("k1 touch", {k1, touch}, 3, 0.6, 2),          //
      maker("k1 prop", {prop, cancel, k1}, 1, 0.4, 0.5),  // other order, same group
      maker("k2 behind", {k2, behind}, 2, 0.3, std::nullopt),
      maker("k2 touch", {k2, touch}, 4, 0.5, 1),
      maker("k3", {k3}, 5, 0.1, 0),
      failed,
      maker("k4 touch", {k4, touch}, 1, std::nullopt, std::nullopt),
      maker("k4 prop", {k4, prop}, -1, std::nullopt, std::nullopt),
      maker("k3 again", {k3}, 6, 0.1, 0),  // alike in every setting with k3: no band
  };
  const std::vector<FillBand> want = {
      // Positive only under at_touch and proportional, not under behind: flagged.
      {{k1}, {0, 1, 2}, Range{0.2, 0.6}, Range{-1, 2}, Range{-1, 3}, true},
      {{k2}, {3, 4}, Range{0.3, 0.5}, Range{1, 1}, Range{2, 4}, false},
      // No behind member to compare with: not flagged.
      {{k4}, {7, 8}, std::nullopt, std::nullopt, Range{-1, 1}, false},
  };
  EXPECT_EQ(fill_bands(variants), want);
}

TEST(SweepStatsTest, HeatMapTakesTheBestVariantOfEachCell) {
  const auto with = [](std::string name, std::string x, std::string y, double pnl) {
    VariantResult v = variant(std::move(name), {pnl, 1});
    v.variant.settings = {{"kelly_fraction", std::move(x)}, {"min_edge", std::move(y)}};
    return v;
  };
  VariantResult failed = with("failed", "0.25", "0.05", 100);
  failed.error = "replay failed";
  VariantResult no_key = variant("no key", {50, 1});
  std::vector<VariantResult> variants = {
      with("a", "0.5", "0.05", 1),
      with("b", "0.25", "0.05", 3),
      with("c", "0.25", "0.05", 5),
      with("d", "0.5", "0.1", -4),
      failed,
      no_key,
  };
  const HeatMap map = heat_map(variants, "kelly_fraction", "min_edge", Metric::NetPnl);
  EXPECT_EQ(map.x_values, (std::vector<std::string>{"0.25", "0.5"}));  // numeric order
  EXPECT_EQ(map.y_values, (std::vector<std::string>{"0.05", "0.1"}));
  const std::vector<HeatCell> want = {
      {0, 0, 6.0, 2, 2},  // b and c: c's 6 is the best
      {1, 0, 2.0, 0, 1},
      {1, 1, -3.0, 3, 1},
  };
  EXPECT_EQ(map.cells, want);
}

TEST(SweepStatsTest, ReportComputesWhatItsOptionsAsk) {
  ReportOptions options;
  Report plain = make_report(three_variants(), options);
  EXPECT_EQ(plain.rows.size(), 3u);
  EXPECT_EQ(plain.roi_intervals.size(), 3u);
  EXPECT_TRUE(plain.roi_intervals[0].has_value());
  EXPECT_FALSE(plain.walk_forward.has_value());
  EXPECT_FALSE(plain.heat.has_value());
  EXPECT_TRUE(plain.bands.empty());

  options.folds = 3;
  options.heat_x = "kelly_fraction";
  options.heat_y = "min_edge";
  const Report full = make_report(three_variants(), options);
  ASSERT_TRUE(full.walk_forward.has_value());
  EXPECT_EQ(*full.walk_forward, walk_forward(three_variants(), 3, Metric::NetPnl));
  ASSERT_TRUE(full.heat.has_value());
  EXPECT_TRUE(full.heat->cells.empty());
}

}  // namespace
}  // namespace korrin::sweep
