#pragma once
// Calibration metrics: a station's systematic forecast error for one kind and lead, and a
// walk-forward check of whether subtracting it would have helped on days not yet seen.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korrin::calib {

// Errors are forecast minus actual in degrees Celsius; positive means the forecast ran warm.
struct CalibrationMetrics {
  double bias = 0.0;                         // mean error of the recent window
  double raw_mae = 0.0;                      // mean absolute error of the recent window
  std::optional<double> validation_raw_mae;  // mean |error| over the validation days
  std::optional<double> corrected_mae;       // the same after subtracting the bias of earlier days
  double residual_sd = 0.0;                  // population standard deviation about `bias`
  std::uint64_t n = 0;                       // errors in the recent window (at most 30)
  std::uint64_t validation_n = 0;            // validation days: every day from the 16th on

  bool operator==(const CalibrationMetrics&) const = default;
};

// Metrics of (date "YYYY-MM-DD", error) pairs, at most one per date, in any order. The recent
// window is the latest 30 days; each validation day is corrected with the mean error of the up
// to 30 days before it, never itself. Absent when fewer than 15 days are given.
std::optional<CalibrationMetrics> calibration_metrics(
    std::vector<std::pair<std::string, double>> errors);

}  // namespace korrin::calib
