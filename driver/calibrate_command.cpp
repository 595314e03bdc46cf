/*
 * Registers the calibrate subcommand and turns its result into a one-line summary. The callback
 * runs the job through run_job and passes a nonzero code on to CLI11 as an exception.
 */
#include "calibrate_command.h"

#include <fmt/format.h>

#include <iostream>

namespace korrin::driver {

std::string format_calibrate_report(const CalibrateReport& r) {
  return fmt::format("calibrated: {} verified {}, {} station {} updated", r.observations,
                     r.observations == 1 ? "forecast" : "forecasts", r.biases,
                     r.biases == 1 ? "bias" : "biases");
}

void add_calibrate_command(CLI::App& app, const std::string& config_path,
                           SourcesFactory make_sources) {
  CLI::App* calibrate_cmd = app.add_subcommand(
      "calibrate",
      "verify stored forecasts against the observed extremes of finished days and recompute "
      "the per station, kind and lead biases");
  // The path is captured by reference because parsing fills it in after registration, so the
  // string must outlive the app; the factory is owned by the callback.
  calibrate_cmd->callback([&config_path, make_sources = std::move(make_sources)] {
    if (config_path.empty()) {
      std::cerr << "korrin: --config FILE is required\n";
      throw CLI::RuntimeError(2);
    }
    const int code = run_job(
        config_path, make_sources,
        [](Context& c) -> Result<std::string> {
          // Only a successful result is formatted; an error passes through transform unchanged.
          return calibrate(c).transform(format_calibrate_report);
        },
        std::cout, std::cerr);
    if (code != 0) throw CLI::RuntimeError(code);
  });
}

}  // namespace korrin::driver
