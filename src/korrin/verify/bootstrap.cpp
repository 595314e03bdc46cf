// Block bootstrap of paired scores: whole target dates are resampled with replacement, since
// the events of one day share their weather and their errors.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "korrin/verify.h"
#include "korrin/verify/common.h"

namespace korrin::verify {
namespace {

// Sums of one resample into `out`: `days` whole days drawn with replacement, `width` sums
// each. The draws only count how often each day comes (`times`); the sums then visit the days
// in order, weighted by their counts (a day not drawn weighs 0: testing for it costs more in
// mispredicted branches than the multiplication). A fixed width keeps the sums in registers.
template <std::size_t Width>
void weighted_sums(std::span<const double> totals, std::span<const std::uint32_t> times,
                   double* out) {
  // Sixteen sums at a time stay in registers over all days; Width is a multiple of 4.
  constexpr std::size_t kBlock = Width % 16 == 0 ? 16 : 4;
  static_assert(Width % kBlock == 0);
  for (std::size_t k0 = 0; k0 < Width; k0 += kBlock) {
    std::array<double, kBlock> sum{};
    for (std::size_t d = 0; d < times.size(); ++d) {
      const double w = static_cast<double>(times[d]);
      const double* day = totals.data() + d * Width + k0;
#pragma GCC unroll 16
      for (std::size_t k = 0; k < kBlock; ++k) sum[k] += w * day[k];
    }
    std::copy(sum.begin(), sum.end(), out + k0);
  }
}

void resample(std::span<const double> totals, std::size_t width, detail::Draws& draws,
              std::vector<std::uint32_t>& times, double* out) {
  std::fill(times.begin(), times.end(), 0u);
  for (std::size_t i = 0; i < times.size(); ++i) ++times[draws.below(times.size())];
  constexpr std::size_t kRowWidth = kModelColumns * kScores * detail::kTotalsWidth;
  if (width == kRowWidth) return weighted_sums<kRowWidth>(totals, times, out);
  if (width == detail::kTotalsWidth) {
    return weighted_sums<detail::kTotalsWidth>(totals, times, out);
  }
  std::fill(out, out + width, 0.0);
  for (std::size_t d = 0; d < times.size(); ++d) {
    if (times[d] == 0) continue;
    const double w = static_cast<double>(times[d]);
    for (std::size_t k = 0; k < width; ++k) out[k] += w * totals[d * width + k];
  }
}

}  // namespace

namespace detail {

// The value at quantile q of `values` (linear interpolation between order statistics, as
// numpy's default). Reorders `values`. REQUIRES: values not empty.
double quantile(std::vector<double>& values, double q) {
  const double h = q * static_cast<double>(values.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(h));
  const auto at = values.begin() + static_cast<std::ptrdiff_t>(lo);
  std::nth_element(values.begin(), at, values.end());
  const double a = *at;
  if (lo + 1 >= values.size()) return a;
  const double b = *std::min_element(at + 1, values.end());
  return a + (h - static_cast<double>(lo)) * (b - a);
}

Interval percentile_interval(std::vector<double>& values, double level) {
  const double tail = (1.0 - level) / 2.0;
  return Interval{quantile(values, tail), quantile(values, 1.0 - tail)};
}

std::vector<Skill> bootstrap_series(std::span<const double> totals, std::size_t series,
                                    const Options& options, std::mt19937_64& rng) {
  const std::size_t width = series * kTotalsWidth;
  const std::size_t days = width == 0 ? 0 : totals.size() / width;
  std::vector<double> sum(width, 0.0);
  for (std::size_t d = 0; d < days; ++d) {
    for (std::size_t k = 0; k < width; ++k) sum[k] += totals[d * width + k];
  }
  std::vector<Skill> out(series);
  bool any = false;
  for (std::size_t s = 0; s < series; ++s) {
    const double* t = &sum[s * kTotalsWidth];
    if (t[kN] == 0.0) continue;
    any = true;
    out[s].mean_diff = t[kDiff] / t[kN];
    if (t[kMarket] > 0.0) out[s].skill = 1.0 - t[kModel] / t[kMarket];
  }
  if (!any || options.resamples == 0 || days == 0) return out;

  std::vector<std::vector<double>> diffs(series);
  std::vector<std::vector<double>> skills(series);
  for (std::size_t s = 0; s < series; ++s) {
    diffs[s].reserve(options.resamples);
    skills[s].reserve(options.resamples);
  }
  std::vector<double> sums(width);
  std::vector<std::uint32_t> times(days);
  detail::Draws draws(rng);
  for (std::size_t b = 0; b < options.resamples; ++b) {
    resample(totals, width, draws, times, sums.data());
    for (std::size_t s = 0; s < series; ++s) {
      const double* t = &sums[s * kTotalsWidth];
      if (t[kN] == 0.0) continue;  // only days without this series' cases drawn
      diffs[s].push_back(t[kDiff] / t[kN]);
      if (t[kMarket] > 0.0) skills[s].push_back(1.0 - t[kModel] / t[kMarket]);
    }
  }
  for (std::size_t s = 0; s < series; ++s) {
    if (!diffs[s].empty()) out[s].diff_ci = percentile_interval(diffs[s], options.level);
    if (out[s].skill && !skills[s].empty()) {
      out[s].skill_ci = percentile_interval(skills[s], options.level);
    }
  }
  return out;
}

}  // namespace detail

Skill block_bootstrap(std::span<const DayTotals> days, const Options& options,
                      std::mt19937_64& rng) {
  std::vector<double> totals;
  totals.reserve(days.size() * detail::kTotalsWidth);
  for (const DayTotals& d : days) {
    totals.insert(totals.end(), {d.model, d.market, d.model - d.market, static_cast<double>(d.n)});
  }
  return detail::bootstrap_series(totals, 1, options, rng).front();
}

}  // namespace korrin::verify
