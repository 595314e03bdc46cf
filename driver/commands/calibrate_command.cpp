/*
 * Registers a subcommand that runs calibrate on the context it is handed and formats a successful
 * report as text, while an error passes through transform unchanged.
 */
#include "commands/calibrate_command.h"

namespace korrin::driver {

void add_calibrate_command(CLI::App& app, const std::string& config_path,
                           SourcesFactory make_sources) {
  add_job_command(app, "calibrate",
                  "verify stored forecasts against the observed extremes of finished days and "
                  "recompute the per station, kind and lead biases",
                  config_path, std::move(make_sources),
                  [](Context& c) { return calibrate(c).transform(format_calibrate_report); });
}

}  // namespace korrin::driver
