#pragma once
// `korrin calibrate`: verifies stored forecasts against observed extremes and recomputes
// the station biases.

#include <CLI/CLI.hpp>
#include <string>

#include "commands/job_command.h"
#include "jobs/calibrate.h"

namespace korrin::driver {

// Adds the `calibrate` subcommand to `app`. When given, it runs calibrate once on the
// configuration at `config_path` (read when the command runs) with the sources of
// `make_sources`, prints its summary, and ends the program with exit code 1 on failure.
void add_calibrate_command(CLI::App& app, const std::string& config_path,
                           SourcesFactory make_sources = make_live_sources);

}  // namespace korrin::driver
