// A variant's figures that follow from its days.

#include <algorithm>
#include <cmath>

#include "korrin/sweep.h"

namespace korrin::sweep {

double max_drawdown(std::span<const Day> days) {
  // The peak starts at zero, so a loss from the first day on counts as drawdown. Days of +5, -8,
  // +2 give equity 5, -3, -1 and a result of 8.
  double equity = 0.0, peak = 0.0, deepest = 0.0;
  for (const Day& day : days) {
    equity += day.net_pnl;
    peak = std::max(peak, equity);
    deepest = std::max(deepest, peak - equity);
  }
  return deepest;
}

std::optional<double> daily_sharpe(std::span<const Day> days) {
  if (days.size() < 2) return std::nullopt;
  double sum = 0.0;
  for (const Day& day : days) sum += day.net_pnl;
  const double mean = sum / static_cast<double>(days.size());
  double squares = 0.0;
  for (const Day& day : days) squares += (day.net_pnl - mean) * (day.net_pnl - mean);
  const double sd = std::sqrt(squares / static_cast<double>(days.size() - 1));
  // Identical days have no spread to divide by; the negated test also turns away NaN.
  if (!(sd > 0.0)) return std::nullopt;
  return mean / sd;
}

// Needs the stake, net pnl, maker counts and days filled in beforehand. Ratios with a zero
// denominator become empty rather than zero.
void complete(VariantResult& result) {
  result.roi = result.stake > 0.0 ? std::optional(result.net_pnl / result.stake) : std::nullopt;
  result.max_drawdown = max_drawdown(result.days);
  result.sharpe = daily_sharpe(result.days);
  result.maker_fill_rate = result.maker_placed > 0
                               ? std::optional(static_cast<double>(result.maker_filled) /
                                               static_cast<double>(result.maker_placed))
                               : std::nullopt;
}

}  // namespace korrin::sweep
