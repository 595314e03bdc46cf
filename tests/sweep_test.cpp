/*
 * Checks the drawdown, Sharpe ratio and rates computed from a variant's daily results against
 * figures worked by hand, including inputs too short or too flat to give a ratio.
 */
#include "korrin/sweep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

namespace korrin::sweep {
namespace {

TEST(SweepFiguresTest, DrawdownAndSharpeOfHandWorkedCurves) {
  struct Case {
    std::vector<double> pnls;
    double drawdown;
    std::optional<double> sharpe;
  };
  // Equity 0 -> 3 -> 1 -> 2 -> -2: peak 3, deepest fall 5. Mean -0.5, sd sqrt(29/3).
  const std::vector<Case> cases = {
      {{}, 0.0, std::nullopt},
      {{4.0}, 0.0, std::nullopt},
      {{-1.0}, 1.0, std::nullopt},
      {{2.0, 2.0}, 0.0, std::nullopt},
      {{1.0, 3.0}, 0.0, 2.0 / std::sqrt(2.0)},
      {{3.0, -2.0, 1.0, -4.0}, 5.0, -0.5 / std::sqrt(29.0 / 3.0)},
  };
  for (const auto& c : cases) {
    // Date and stake stay the same for each day, so only the pnls and their order shape the curve.
    // Equity starts at 0, which is why a single day of -1 is already a drawdown of 1.
    std::vector<Day> days;
    for (double pnl : c.pnls) days.push_back({"2026-07-01", 1, 0, 10.0, pnl});
    EXPECT_DOUBLE_EQ(max_drawdown(days), c.drawdown);
    ASSERT_EQ(daily_sharpe(days).has_value(), c.sharpe.has_value());
    if (c.sharpe) {
      EXPECT_DOUBLE_EQ(*daily_sharpe(days), *c.sharpe);
    }
  }
}

TEST(SweepFiguresTest, CompleteFillsRatesOnlyWithADenominator) {
  VariantResult none;
  complete(none);
  EXPECT_FALSE(none.roi);
  EXPECT_FALSE(none.maker_fill_rate);

  // ROI is -10 / 40 and the fill rate 2 / 8. Equity goes 0, 5, -10, a fall of 15 from its peak.
  VariantResult some;
  some.stake = 40.0;
  some.net_pnl = -10.0;
  some.maker_placed = 8;
  some.maker_filled = 2;
  some.days = {{"2026-07-01", 2, 1, 20.0, 5.0}, {"2026-07-02", 2, 0, 20.0, -15.0}};
  complete(some);
  EXPECT_DOUBLE_EQ(*some.roi, -0.25);
  EXPECT_DOUBLE_EQ(*some.maker_fill_rate, 0.25);
  EXPECT_DOUBLE_EQ(some.max_drawdown, 15.0);
  ASSERT_TRUE(some.sharpe);
}

}  // namespace
}  // namespace korrin::sweep
