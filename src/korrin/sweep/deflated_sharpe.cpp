// The deflated Sharpe ratio: how likely the best of many variants has a true Sharpe ratio
// above what the best of as many variants without skill would show by luck.
//
// Source: D. H. Bailey and M. López de Prado, "The Deflated Sharpe Ratio: Correcting for
// Selection Bias, Backtest Overfitting and Non-Normality", Journal of Portfolio Management
// 40(5), 2014, pp. 94-107. With N trials whose Sharpe ratios have variance V, the expected
// maximum Sharpe ratio of N trials of no skill is
//   SR0 = sqrt(V) * ((1 - g) * Z^-1(1 - 1/N) + g * Z^-1(1 - 1/(N e))),   g = Euler's constant,
// and the deflated Sharpe ratio is the probabilistic Sharpe ratio of the chosen estimate SR
// against SR0, over T returns with skewness g3 and (non-excess) kurtosis g4:
//   DSR = Z((SR - SR0) * sqrt(T - 1) / sqrt(1 - g3 * SR + (g4 - 1) / 4 * SR^2)).
// Sharpe ratios here are daily and not annualised, as the paper's are per observation.

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "korrin/sweep.h"

namespace korrin::sweep {
namespace {

// Euler-Mascheroni constant.
constexpr double kEulerGamma = 0.57721566490153286;

struct Moments {
  double skewness = 0.0;
  double kurtosis = 0.0;
};

// Skewness and kurtosis of the days' net pnl from the population central moments
// (m3 / m2^1.5 and m4 / m2^2), as the paper's estimates. REQUIRES: m2 > 0.
Moments moments_of(std::span<const Day> days) {
  const auto n = static_cast<double>(days.size());
  double sum = 0.0;
  for (const Day& day : days) sum += day.net_pnl;
  const double mean = sum / n;
  double m2 = 0.0, m3 = 0.0, m4 = 0.0;
  for (const Day& day : days) {
    const double d = day.net_pnl - mean;
    m2 += d * d;
    m3 += d * d * d;
    m4 += d * d * d * d;
  }
  m2 /= n;
  m3 /= n;
  m4 /= n;
  return Moments{m3 / std::pow(m2, 1.5), m4 / (m2 * m2)};
}

}  // namespace

double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::numbers::sqrt2); }

// P. J. Acklam's rational approximation of the normal quantile (relative error below
// 1.15e-9; "An algorithm for computing the inverse normal cumulative distribution function",
// 2003), refined by one step of Halley's method on erfc, which brings it to full double
// precision.
double normal_quantile(double p) {
  if (std::isnan(p) || p < 0.0 || p > 1.0) return std::numeric_limits<double>::quiet_NaN();
  if (p == 0.0) return -std::numeric_limits<double>::infinity();
  if (p == 1.0) return std::numeric_limits<double>::infinity();
  // The upper half by symmetry: 1 - p is exact there, and the refinement below keeps its
  // relative precision only in the lower tail, where the distribution function is small.
  if (p > 0.5) return -normal_quantile(1.0 - p);
  static constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,
                                 -2.759285104469687e+02, 1.383577518672690e+02,
                                 -3.066479806614716e+01, 2.506628277459239e+00};
  static constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02,
                                 -1.556989798598866e+02, 6.680131188771972e+01,
                                 -1.328068155288572e+01};
  static constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01,
                                 -2.400758277161838e+00, -2.549732539343734e+00,
                                 4.374664141464968e+00,  2.938163982698783e+00};
  static constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01,
                                 2.445134137142996e+00, 3.754408661907416e+00};
  constexpr double kLow = 0.02425;
  auto tail = [&](double q) {
    return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  };
  double x;
  if (p < kLow) {
    x = tail(std::sqrt(-2.0 * std::log(p)));
  } else {
    const double q = p - 0.5;
    const double r = q * q;
    x = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
        (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
  }
  const double e = normal_cdf(x) - p;
  const double u = e * std::sqrt(2.0 * std::numbers::pi) * std::exp(x * x / 2.0);
  return x - u / (1.0 + x * u / 2.0);
}

std::optional<DeflatedSharpe> deflated_sharpe(std::span<const VariantResult> variants,
                                              std::size_t chosen) {
  if (chosen >= variants.size() || variants[chosen].error) return std::nullopt;
  const std::span<const Day> days = variants[chosen].days;
  const std::optional<double> sharpe = daily_sharpe(days);
  if (!sharpe) return std::nullopt;

  std::vector<double> trials;
  for (const VariantResult& v : variants) {
    if (v.error) continue;
    if (const auto s = daily_sharpe(v.days)) trials.push_back(*s);
  }
  const auto n = static_cast<double>(trials.size());
  if (trials.size() < 2) return std::nullopt;
  double sum = 0.0;
  for (const double s : trials) sum += s;
  const double mean = sum / n;
  double squares = 0.0;
  for (const double s : trials) squares += (s - mean) * (s - mean);
  const double variance = squares / (n - 1.0);

  DeflatedSharpe out;
  out.variant = chosen;
  out.sharpe = *sharpe;
  out.trials = trials.size();
  out.trials_variance = variance;
  out.expected_max =
      std::sqrt(variance) * ((1.0 - kEulerGamma) * normal_quantile(1.0 - 1.0 / n) +
                             kEulerGamma * normal_quantile(1.0 - 1.0 / (n * std::numbers::e)));
  out.days = days.size();
  const Moments m = moments_of(days);
  out.skewness = m.skewness;
  out.kurtosis = m.kurtosis;
  const double sr = out.sharpe;
  const double spread = 1.0 - m.skewness * sr + (m.kurtosis - 1.0) / 4.0 * sr * sr;
  if (!(spread > 0.0) || !std::isfinite(spread)) return std::nullopt;
  out.probability = normal_cdf((sr - out.expected_max) *
                               std::sqrt(static_cast<double>(out.days) - 1.0) / std::sqrt(spread));
  return out;
}

}  // namespace korrin::sweep
