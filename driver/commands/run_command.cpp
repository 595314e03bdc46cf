/*
 * Adds the `run` subcommand, which hands the configuration, a stop token, an optional recorder and
 * the chosen ledger to run_live and raises a non-zero result as the exit code.
 */
#include "commands/run_command.h"

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <string>

#include "commands/command.h"
#include "record/recorder.h"
#include "run/live.h"
#include "run/stop.h"

namespace korrin::driver {

void add_run_command(CLI::App& app, const std::string& config_path) {
  CLI::App* command = app.add_subcommand(
      "run",
      "run live: scan every scan_interval_min, the order-book feed with maker quotes, settle "
      "every settle_interval_min, calibrate daily at calibrate_hour_utc and, with serve = true, "
      "the dashboard; until SIGINT or SIGTERM");
  auto record = std::make_shared<std::string>();
  auto db = std::make_shared<std::string>();
  add_db_option(*command, *db, LedgerUse::Writes, "every job uses it");
  command
      ->add_option("--record", *record,
                   "record what every job reads and decides into DIR, for `korrin replay DIR`")
      ->type_name("DIR");
  command->callback([&config_path, record, db] {
    require_config(config_path);
    // run_live gets a plain pointer to this recorder, null when --record was not given. The
    // recorder stays owned here and is declared before `stop` and the call, so it outlives the
    // whole run.
    std::optional<Recorder> recorder;
    if (!record->empty()) recorder.emplace(*record);
    // The signals are taken before any job thread starts.
    StopOnSignals stop;
    if (const int code =
            run_live(config_path, stop.token(), recorder ? &*recorder : nullptr, given_db(*db));
        code != 0) {
      throw CLI::RuntimeError(code);
    }
  });
}

}  // namespace korrin::driver
