#pragma once
// `korrin --config FILE verify [--db FILE] [--from DATE] [--to DATE] [--by city|kind|lead|
// month|station] [--format table|csv|json] [--table scores|reliability|ensembles]`: how good
// the probabilities and ensembles in the ledger are, and whether they beat the market's own
// prices. Read-only on the ledger.

#include <CLI/CLI.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>

#include "jobs/verify_reader.h"
#include "korrin/verify.h"

namespace korrin::driver {

enum class VerifyFormat { Table, Csv, Json };
enum class VerifyTable { Scores, Reliability, Ensembles };

struct VerifyOptions {
  std::optional<std::string> db;  // default: db_path of the configuration
  VerifyRange range;
  verify::GroupBy by = verify::GroupBy::Lead;
  VerifyFormat format = VerifyFormat::Table;
  VerifyTable table = VerifyTable::Scores;  // the CSV's table
};

// The report as aligned tables: the probability scores and skill per group and column, the
// Brier decomposition of every column with the reliability diagrams of the corrected family
// probability and the market, and the ensembles per model and group.
std::string format_verification(const verify::Report& report, const VerifyInputs& inputs);

// One table of the report as CSV (a heading line, then one line per row).
std::string verification_csv(const verify::Report& report, VerifyTable table);

// The report as JSON (keys listed in docs/verify.md).
nlohmann::json verification_json(const verify::Report& report, const VerifyInputs& inputs);

// Reads the ledger, verifies and prints. Returns the process exit code: 0, or that of the
// error after one error line on `err`.
int run_verify(const std::filesystem::path& config_path, const VerifyOptions& options,
               std::ostream& out, std::ostream& err);

// Adds the `verify` subcommand to `app`; a non-zero exit code is raised as CLI::RuntimeError.
void add_verify_command(CLI::App& app, const std::string& config_path);

}  // namespace korrin::driver
