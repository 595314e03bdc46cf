#pragma once
// The calibration of station biases, and its rules shared with its callers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jobs/context.h"
#include "korrin/error.h"
#include "korrin/openmeteo.h"

namespace korrin::driver {

// How many days back from today (UTC) the calibrate job looks for forecast batches whose
// target day it can verify; older days were verified by earlier runs or can no longer be
// observed.
inline constexpr std::int64_t kCalibrationLookbackDays = 7;

// The figure a forecast is verified by, in degrees Celsius.
struct ForecastFigure {
  double forecast = 0.0;      // family mean: mean member of each required model, averaged
                              // within its model family, then over families
  double model_spread = 0.0;  // highest minus lowest mean member of the required models

  bool operator==(const ForecastFigure&) const = default;
};

// The figure of `ensembles`, counting only the required models; absent when a required model
// is missing or has no members (the forecast could not have been priced).
std::optional<ForecastFigure> forecast_figure(
    const std::vector<openmeteo::ModelEnsemble>& ensembles,
    const std::vector<std::string>& required_models);

// Observed extremes -> calibration observations -> per station, kind and lead biases.
struct CalibrateReport {
  std::uint64_t observations = 0;  // calibration observations written or updated
  std::uint64_t biases = 0;        // station_lead_bias rows written
};
[[nodiscard]] Result<CalibrateReport> calibrate(Context& context);

// The summary line of a calibrate run.
std::string format_calibrate_report(const CalibrateReport& report);

}  // namespace korrin::driver
