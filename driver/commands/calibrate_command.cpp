/*
 * Supplies the calibrate subcommand's name, help text and job to add_job_command, and formats the
 * report of a successful run as one line.
 */
#include "commands/calibrate_command.h"

#include <fmt/format.h>

namespace korrin::driver {

std::string format_calibrate_report(const CalibrateReport& r) {
  // Each noun follows its own count: 1 and 0 give "1 verified forecast, 0 station biases updated".
  return fmt::format("calibrated: {} verified {}, {} station {} updated", r.observations,
                     r.observations == 1 ? "forecast" : "forecasts", r.biases,
                     r.biases == 1 ? "bias" : "biases");
}

void add_calibrate_command(CLI::App& app, const std::string& config_path,
                           SourcesFactory make_sources) {
  // The job lambda captures nothing, and transform leaves a failed calibrate's error as it is.
  add_job_command(app, "calibrate",
                  "verify stored forecasts against the observed extremes of finished days and "
                  "recompute the per station, kind and lead biases",
                  config_path, std::move(make_sources),
                  [](Context& c) { return calibrate(c).transform(format_calibrate_report); });
}

}  // namespace korrin::driver
