// Reliability diagrams, sharpness and the Brier score's decomposition over binary forecasts.

#include <algorithm>
#include <cmath>

#include "korrin/verify.h"
#include "korrin/verify/common.h"

namespace korrin::verify {
namespace {

// The standard normal quantile of q in (0, 1), by bisection on erfc (used only above the
// exact band's counts, once per bin).
double normal_quantile(double q) {
  double lo = -40.0;
  double hi = 40.0;
  for (int i = 0; i < 200 && hi - lo > 1e-13; ++i) {
    const double mid = (lo + hi) / 2.0;
    if (0.5 * std::erfc(-mid / std::sqrt(2.0)) < q) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return (lo + hi) / 2.0;
}

// The probabilities P(K = k), k = 0..n, of K ~ Binomial(n, p) for 0 < p < 1: the mode's from
// log-gamma, the others by the ratio of neighbours, so that none underflows needlessly.
std::vector<double> binomial_pmf(std::size_t n, double p) {
  std::vector<double> pmf(n + 1, 0.0);
  const double nd = static_cast<double>(n);
  const auto mode = static_cast<std::size_t>(std::min(nd, std::floor((nd + 1.0) * p)));
  const double md = static_cast<double>(mode);
  pmf[mode] = std::exp(std::lgamma(nd + 1.0) - std::lgamma(md + 1.0) - std::lgamma(nd - md + 1.0) +
                       md * std::log(p) + (nd - md) * std::log1p(-p));
  const double odds = p / (1.0 - p);
  for (std::size_t k = mode; k < n; ++k) {
    pmf[k + 1] = pmf[k] * (nd - static_cast<double>(k)) / static_cast<double>(k + 1) * odds;
  }
  for (std::size_t k = mode; k > 0; --k) {
    pmf[k - 1] = pmf[k] * static_cast<double>(k) / (nd - static_cast<double>(k) + 1.0) / odds;
  }
  return pmf;
}

}  // namespace

std::size_t probability_bin(double p) {
  if (!(p > 0.0)) return 0;
  const double scaled = p * static_cast<double>(kBins);
  if (scaled >= static_cast<double>(kBins - 1)) return kBins - 1;
  return static_cast<std::size_t>(scaled);
}

Interval binomial_band(std::size_t count, double p, double level) {
  const double tail = (1.0 - level) / 2.0;
  if (!(p > 0.0)) return Interval{0.0, 0.0};
  if (!(p < 1.0)) return Interval{1.0, 1.0};
  const double n = static_cast<double>(count);
  if (count > kExactBandMaxCount) {
    const double half = normal_quantile(1.0 - tail) * std::sqrt(p * (1.0 - p) / n);
    return Interval{std::max(0.0, p - half), std::min(1.0, p + half)};
  }
  // Smallest k with P(K <= k) >= q, for both tails.
  const std::vector<double> pmf = binomial_pmf(count, p);
  std::optional<std::size_t> lo;
  std::optional<std::size_t> hi;
  double cdf = 0.0;
  for (std::size_t k = 0; k <= count && !hi; ++k) {
    cdf += pmf[k];
    if (!lo && cdf >= tail) lo = k;
    if (cdf >= 1.0 - tail) hi = k;
  }
  const std::size_t klo = lo.value_or(count);
  const std::size_t khi = hi.value_or(count);
  return Interval{static_cast<double>(klo) / n, static_cast<double>(khi) / n};
}

namespace {

// Reliability of the pairs that `for_each(visit)` passes to visit(p, outcome), twice: the
// within-bin terms need the bins' means first. Pairs are visited in place, never copied.
template <class ForEach>
Reliability reliability_of(const ForEach& for_each) {
  Reliability out;
  std::array<double, kBins> sum_p{};
  std::array<double, kBins> sum_o{};
  double brier_sum = 0.0;
  double outcomes = 0.0;
  for_each([&](double p, bool outcome) {
    const std::size_t b = probability_bin(p);
    const double o = outcome ? 1.0 : 0.0;
    ++out.pairs;
    ++out.bins[b].count;
    sum_p[b] += p;
    sum_o[b] += o;
    brier_sum += (p - o) * (p - o);
    outcomes += o;
  });
  for (std::size_t b = 0; b < kBins; ++b) {
    ReliabilityBin& bin = out.bins[b];
    bin.lo = static_cast<double>(b) / static_cast<double>(kBins);
    bin.hi = static_cast<double>(b + 1) / static_cast<double>(kBins);
    if (out.pairs > 0) {
      bin.share = static_cast<double>(bin.count) / static_cast<double>(out.pairs);
    }
    if (bin.count == 0) continue;
    const double n = static_cast<double>(bin.count);
    bin.mean_forecast = sum_p[b] / n;
    bin.observed_frequency = sum_o[b] / n;
    bin.band = binomial_band(bin.count, *bin.mean_forecast);
  }
  if (out.pairs == 0) return out;

  double wbv = 0.0;
  double wbc = 0.0;
  for_each([&](double p, bool outcome) {
    const ReliabilityBin& bin = out.bins[probability_bin(p)];
    const double dp = p - *bin.mean_forecast;
    wbv += dp * dp;
    wbc += ((outcome ? 1.0 : 0.0) - *bin.observed_frequency) * dp;
  });
  const double total = static_cast<double>(out.pairs);
  const double base_rate = outcomes / total;
  BrierDecomposition d;
  d.brier = brier_sum / total;
  d.uncertainty = base_rate * (1.0 - base_rate);
  for (const ReliabilityBin& bin : out.bins) {
    if (bin.count == 0) continue;
    const double n = static_cast<double>(bin.count);
    const double gap = *bin.mean_forecast - *bin.observed_frequency;
    const double spread = *bin.observed_frequency - base_rate;
    d.reliability += n * gap * gap;
    d.resolution += n * spread * spread;
  }
  d.reliability /= total;
  d.resolution /= total;
  d.within_bin_variance = wbv / total;
  d.within_bin_covariance = 2.0 * wbc / total;
  out.decomposition = d;
  return out;
}

// Calls visit(p, outcome) for every bucket of every case that has `column`.
template <class Visit>
void for_each_pair(std::span<const EventCase> cases, Column column, Visit&& visit) {
  for (const EventCase& c : cases) {
    const std::vector<double>* probs = detail::usable_probs(c, column);
    if (probs == nullptr) continue;
    for (std::size_t i = 0; i < probs->size(); ++i) visit((*probs)[i], i == c.winner);
  }
}

}  // namespace

Reliability reliability(std::span<const BinaryForecast> forecasts) {
  return reliability_of([&](auto&& visit) {
    for (const BinaryForecast& f : forecasts) visit(f.p, f.outcome);
  });
}

Reliability reliability(std::span<const EventCase> cases, Column column) {
  Reliability out = reliability_of([&](auto&& visit) { for_each_pair(cases, column, visit); });
  out.column = column;
  return out;
}

std::vector<BinaryForecast> binary_forecasts(std::span<const EventCase> cases, Column column) {
  std::vector<BinaryForecast> out;
  for_each_pair(cases, column, [&](double p, bool outcome) { out.push_back({p, outcome}); });
  return out;
}

}  // namespace korrin::verify
