#pragma once
// What every command's CLI11 callback checks first, and the options every command takes.

#include <optional>
#include <string>

#include "korrin/error.h"
#include "log/logging.h"
#include "run/setup.h"

namespace CLI {
class App;
}

namespace korrin::driver {

// Ends the command when `--config FILE` was not given: one error line and the usage exit code
// (thrown as CLI::RuntimeError, which the program entry turns into the exit code).
void require_config(const std::string& config_path);

// The logging options of the command line, given before or after the command's name.
struct LogOptions {
  std::string level;  // --log-level; empty when not given
  std::string file;   // --log-file; empty when not given
};

// Adds --log-level LEVEL and --log-file FILE to `app`, filling `options` when parsed.
void add_log_options(CLI::App& app, LogOptions& options);

// Adds --db FILE to `command`, the ledger to use instead of db_path of the configuration,
// filling `db` when given. `more`, when not empty, ends the help text.
void add_db_option(CLI::App& command, std::string& db, LedgerUse use, const std::string& more = "");

// `db` as the optional value of a ledger path: absent when empty (not given).
std::optional<std::string> given_db(const std::string& db);

// The log setup of the options: the level of --log-level, else of `env_level` (KORRIN_LOG
// from the environment; null or empty when unset), else "info". Fails naming KORRIN_LOG
// when its level is unknown.
[[nodiscard]] Result<LogSetup> log_setup(const LogOptions& options, const char* env_level);

}  // namespace korrin::driver
