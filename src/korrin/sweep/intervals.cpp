// Bootstrap intervals of a variant's ROI: whole target dates resampled with replacement, as
// the verification's intervals are, with its seeded generator and unbiased draws.

#include <vector>

#include "korrin/sweep.h"
#include "korrin/verify/common.h"

namespace korrin::sweep {

std::optional<Interval> roi_interval(std::span<const Day> days, std::string_view key,
                                     const IntervalOptions& options) {
  if (days.empty() || days.size() < options.min_days || options.resamples == 0) {
    return std::nullopt;
  }
  std::mt19937_64 rng = verify::detail::seeded(options.seed, key, 0);
  verify::detail::Draws draws(rng);
  std::vector<double> rois;
  rois.reserve(options.resamples);
  for (std::size_t b = 0; b < options.resamples; ++b) {
    double stake = 0.0;
    double pnl = 0.0;
    for (std::size_t i = 0; i < days.size(); ++i) {
      const Day& day = days[draws.below(days.size())];
      stake += day.stake;
      pnl += day.net_pnl;
    }
    if (stake > 0.0) rois.push_back(pnl / stake);
  }
  if (rois.empty()) return std::nullopt;
  const verify::Interval ci = verify::detail::percentile_interval(rois, options.level);
  return Interval{ci.lo, ci.hi};
}

}  // namespace korrin::sweep
