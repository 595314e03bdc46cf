#pragma once
// `korrin --config FILE explain ORDER_ID [--ledger L] [--db FILE] [--format text|json]
// [--recording DIR]`: what the system saw and did for one order, from what the ledger holds,
// and, from a recording that covers its cycle, whether the cycle run again decides the same.
// Read-only on the ledger.

#include <CLI/CLI.hpp>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>

#include "jobs/explain_rerun.h"
#include "korrin/explain.h"

namespace korrin::driver {

// The explanation as aligned text: one section per concern, each figure with where it
// comes from when it was not recorded as shown, then the cycle's candidates as a table.
std::string format_explanation(const explain::Explanation& explanation);

// The explanation as JSON (the keys are listed in docs/explain.md); every
// figure is {"value": number or null, "source": "recorded" | "recomputed" | "setting" |
// "not_recorded"}.
nlohmann::json explanation_json(const explain::Explanation& explanation);

// The re-run of the order's cycle as a text section and as JSON (the "rerun" key).
std::string format_rerun(const RerunReport& rerun);
nlohmann::json rerun_json(const RerunReport& rerun);

struct ExplainOptions {
  std::int64_t id = 0;
  store::Ledger ledger = store::Ledger::Paper;
  std::optional<std::string> db;  // default: db_path of the configuration
  bool json = false;
  // A recording to re-run the order's cycle from; none: no re-run.
  std::optional<std::filesystem::path> recording;
  // The checkpoints the re-run may continue (jobs/checkpoints.h); default: the folder
  // LEDGER.checkpoints beside the ledger read, when there is one.
  std::optional<std::filesystem::path> checkpoints;
};

// Prints the explanation of the order for the configuration at `config_path` to `out`.
// Returns the process exit code: 0, or that of the error (an order not in the ledger is
// NotFound) after one error line on `err`.
int run_explain(const std::filesystem::path& config_path, const ExplainOptions& options,
                std::ostream& out, std::ostream& err);

// Adds the `explain` subcommand to `app`; a non-zero exit code is raised as
// CLI::RuntimeError.
void add_explain_command(CLI::App& app, const std::string& config_path);

}  // namespace korrin::driver
