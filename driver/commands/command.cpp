/*
 * Shared checks and options that the commands' CLI11 callbacks lean on. The options are bound to
 * variables of the caller, which CLI11 fills at parse time, and an empty string stands for "not
 * given" throughout. given_db() and log_setup() turn those strings into the optional and typed
 * values the set-up code takes, so both belong after parsing.
 */
#include "commands/command.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>

#include "run/exit_code.h"

namespace korrin::driver {

void require_config(const std::string& config_path) {
  if (!config_path.empty()) return;
  std::cerr << "korrin: --config FILE is required\n";
  // Thrown rather than returned, since a CLI11 callback has no return value to carry an exit code.
  throw CLI::RuntimeError(exit_code(Outcome::Usage));
}

void add_log_options(CLI::App& app, LogOptions& options) {
  app.add_option("--log-level", options.level,
                 "lowest level of the log lines written (default: KORRIN_LOG from the "
                 "environment, else info; on standard error, warn for replay, sweep, settle "
                 "and calibrate, which end with a summary)")
      ->type_name("LEVEL")
      ->check(CLI::IsMember(log_level_names()));
  app.add_option("--log-file", options.file,
                 "also append the log lines to FILE, each after its UTC time; beyond 10 MiB "
                 "the file is rotated, 5 older ones kept (korrin.1.log, newest, to "
                 "korrin.5.log for korrin.log)")
      ->type_name("FILE");
}

void add_db_option(CLI::App& command, std::string& db, LedgerUse use, const std::string& more) {
  std::string help = "the SQLite ledger (default: db_path of the configuration); ";
  help += use == LedgerUse::Reads ? "read only, never made" : "made when missing";
  if (!more.empty()) help += "; " + more;
  command.add_option("--db", db, help)->type_name("FILE");
}

std::optional<std::string> given_db(const std::string& db) {
  if (db.empty()) return std::nullopt;
  return db;
}

Result<LogSetup> log_setup(const LogOptions& options, const char* env_level) {
  LogSetup setup;
  if (!options.level.empty()) {
    setup.level = options.level;
    // Set for a level from either the option or the environment, so a level that was asked for can
    // be told from the default.
    setup.level_asked = true;
  } else if (env_level != nullptr && *env_level != '\0') {
    // --log-level is checked against the same names by CLI11 while parsing; the environment
    // variable passes no such check, so it is made here.
    const auto& names = log_level_names();
    if (std::find(names.begin(), names.end(), env_level) == names.end()) {
      return fail(ErrorKind::InvalidInput, std::string("KORRIN_LOG: unknown log level '") +
                                               env_level +
                                               "' (trace, debug, info, warn, error or off)");
    }
    setup.level = env_level;
    setup.level_asked = true;
  }
  if (!options.file.empty()) setup.file = options.file;
  return setup;
}

}  // namespace korrin::driver
