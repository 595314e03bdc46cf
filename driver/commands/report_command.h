#pragma once
// `korrin --config FILE report`: the current edges of every priced bucket of the listing's
// open events, as an aligned table. Reads the ledger (stored forecasts, biases) but writes
// nothing to it.

#include <CLI/CLI.hpp>
#include <filesystem>
#include <ostream>
#include <string>

#include "jobs/scan.h"

namespace korrin::driver {

// The table: one row per priced bucket (event, bucket, bid, ask, quote source, raw and
// family probabilities, the deciding probability, the edges of both sides and the signal),
// columns padded to their widest cell in display columns.
std::string format_edges(const Analysis& analysis);

// Prints the table for the configuration at `config_path` to `out`. Returns the process
// exit code: 0, or 1 after one error line on `err`.
int run_report(const std::filesystem::path& config_path, std::ostream& out, std::ostream& err);

// Adds the `report` subcommand to `app`; a non-zero exit code is raised as CLI::RuntimeError.
void add_report_command(CLI::App& app, const std::string& config_path);

}  // namespace korrin::driver
