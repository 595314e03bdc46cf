#include "korrin/calib.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace korrin::calib {
namespace {

constexpr std::size_t kWindow = 30;   // recent and training window, in days
constexpr std::size_t kMinDays = 15;  // fewer days do not calibrate; validation starts after

}  // namespace

std::optional<CalibrationMetrics> calibration_metrics(
    std::vector<std::pair<std::string, double>> errors) {
  std::stable_sort(errors.begin(), errors.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::size_t n = std::min(errors.size(), kWindow);
  if (n < kMinDays) return std::nullopt;

  // The recent window, latest first.
  double sum = 0.0;
  double abs_sum = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double e = errors[errors.size() - 1 - k].second;
    sum += e;
    abs_sum += std::fabs(e);
  }
  CalibrationMetrics out;
  out.n = n;
  out.bias = sum / static_cast<double>(n);
  out.raw_mae = abs_sum / static_cast<double>(n);
  double squares = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double d = errors[errors.size() - 1 - k].second - out.bias;
    squares += d * d;
  }
  out.residual_sd = std::sqrt(squares / static_cast<double>(n));

  // Walk forward: day i is corrected with the mean of the days before it only.
  double raw_total = 0.0;
  double corrected_total = 0.0;
  for (std::size_t i = kMinDays; i < errors.size(); ++i) {
    const std::size_t from = i > kWindow ? i - kWindow : 0;
    double train = 0.0;
    for (std::size_t j = from; j < i; ++j) train += errors[j].second;
    const double train_bias = train / static_cast<double>(i - from);
    raw_total += std::fabs(errors[i].second);
    corrected_total += std::fabs(errors[i].second - train_bias);
  }
  out.validation_n = errors.size() - kMinDays;
  if (out.validation_n > 0) {
    out.validation_raw_mae = raw_total / static_cast<double>(out.validation_n);
    out.corrected_mae = corrected_total / static_cast<double>(out.validation_n);
  }
  return out;
}

}  // namespace korrin::calib
