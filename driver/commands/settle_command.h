#pragma once
// `korrin settle`: settles the open orders of every ledger on events that resolved.

#include <CLI/CLI.hpp>
#include <string>

#include "commands/job_command.h"
#include "jobs/settle.h"

namespace korrin::driver {

// Adds the `settle` subcommand to `app`. When given, it runs settle_open once on the
// configuration at `config_path` (read when the command runs) with the sources of
// `make_sources`, prints its summary, and ends the program with exit code 1 on failure.
void add_settle_command(CLI::App& app, const std::string& config_path,
                        SourcesFactory make_sources = make_live_sources);

}  // namespace korrin::driver
