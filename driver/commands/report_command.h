#pragma once
// `korrin --config FILE report [--db FILE]`: the current edges of every priced bucket of the
// listing's open events, as an aligned table. Reads the ledger (stored forecasts, biases)
// read-only: it writes nothing to it and makes none.

#include <CLI/CLI.hpp>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "jobs/analyze.h"

namespace korrin::driver {

// The table: one row per priced bucket (event, bucket, bid, ask, quote source, raw and
// family probabilities, the deciding probability, the edges of both sides and the signal),
// columns padded to their widest cell in display columns.
std::string format_edges(const Analysis& analysis);

// Prints the table for the configuration at `config_path` to `out`, reading the ledger at
// `db` (default: db_path of the configuration) read-only: a missing ledger is an error, never
// made. Returns the process exit code: 0, or 1 after one error line on `err`.
int run_report(const std::filesystem::path& config_path, std::ostream& out, std::ostream& err,
               const std::optional<std::string>& db = {});

// Adds the `report` subcommand to `app`; a non-zero exit code is raised as CLI::RuntimeError.
void add_report_command(CLI::App& app, const std::string& config_path);

}  // namespace korrin::driver
