// Calibration metrics and their walk-forward validation.

#include "korrin/calib.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace korrin::calib {
namespace {

using Errors = std::vector<std::pair<std::string, double>>;

// Consecutive days from 2026-01-01 (two-digit days, so text order is date order), crossing
// into February after the 31st.
Errors days(const std::vector<double>& errors) {
  Errors out;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    const unsigned month = i < 31 ? 1 : 2;
    const unsigned day = static_cast<unsigned>(i < 31 ? i + 1 : i - 30);
    out.emplace_back(fmt::format("2026-{:02}-{:02}", month, day), errors[i]);
  }
  return out;
}

std::vector<double> repeat(std::size_t count, double value) {
  return std::vector<double>(count, value);
}

TEST(CalibrationMetrics, WindowsAndWalkForward) {
  std::vector<double> spike = repeat(19, 2.0);
  spike.push_back(20.0);
  std::vector<double> forty(40);
  for (std::size_t i = 0; i < forty.size(); ++i) forty[i] = i < 10 ? 100.0 : 1.0;
  struct Case {
    const char* name;
    Errors errors;
    std::optional<CalibrationMetrics> want;
  };
  const Case cases[] = {
      {"fourteen days do not calibrate", days(repeat(14, 1.0)), std::nullopt},
      {"fifteen days: no validation day", days(repeat(15, -1.5)),
       CalibrationMetrics{-1.5, 1.5, std::nullopt, std::nullopt, 0.0, 15, 0}},
      // The last day is corrected with the mean of the nineteen before it (2.0), never itself.
      {"the validation day stays out of its own training window", days(spike),
       CalibrationMetrics{2.9, 2.9, 5.6, 3.6, std::sqrt(15.39), 20, 5}},
      // The first ten days (error 100) leave the recent window but still train the validation
      // days up to day 40, whose window then holds only the thirty days before it. Corrected
      // errors: 990 / i for 0-based days i = 15..30, then 99 * (40 - i) / 30 for i = 31..39.
      {"forty days: the recent window holds the latest thirty", days(forty),
       CalibrationMetrics{1.0, 1.0, 1.0, 35.37962225257936, 0.0, 30, 25}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = calibration_metrics(c.errors);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_NEAR(got->bias, c.want->bias, 1e-12);
    EXPECT_NEAR(got->raw_mae, c.want->raw_mae, 1e-12);
    EXPECT_NEAR(got->residual_sd, c.want->residual_sd, 1e-12);
    EXPECT_EQ(got->n, c.want->n);
    EXPECT_EQ(got->validation_n, c.want->validation_n);
    ASSERT_EQ(got->validation_raw_mae.has_value(), c.want->validation_raw_mae.has_value());
    ASSERT_EQ(got->corrected_mae.has_value(), c.want->corrected_mae.has_value());
    if (got->validation_raw_mae) {
      EXPECT_NEAR(*got->validation_raw_mae, *c.want->validation_raw_mae, 1e-12);
      EXPECT_NEAR(*got->corrected_mae, *c.want->corrected_mae, 1e-12);
    }
  }
}

TEST(CalibrationMetrics, InputOrderDoesNotMatter) {
  std::vector<double> values;
  for (int i = 0; i < 37; ++i) values.push_back((i * 7 % 11) - 4.5);
  const Errors in_order = days(values);
  Errors shuffled = in_order;
  std::reverse(shuffled.begin(), shuffled.end());
  std::rotate(shuffled.begin(), shuffled.begin() + 13, shuffled.end());
  EXPECT_EQ(calibration_metrics(shuffled), calibration_metrics(in_order));
}

}  // namespace
}  // namespace korrin::calib
