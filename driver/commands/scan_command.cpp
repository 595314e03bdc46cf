/*
 * Adds the `scan` subcommand, which runs run_scan once or, without --once, under run_until_stopped
 * until a signal asks it to stop. Either way the same closure does the work.
 */
#include "commands/scan_command.h"

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "commands/command.h"
#include "record/recorder.h"
#include "run/scan_loop.h"
#include "run/stop.h"

namespace korrin::driver {

void add_scan_command(CLI::App& app, const std::string& config_path) {
  CLI::App* scan = app.add_subcommand(
      "scan",
      "scan cycles: price every bucket of the listing, book paper orders and run the trend "
      "strategies (every scan_interval_min minutes)");
  auto once = std::make_shared<bool>(false);
  auto record = std::make_shared<std::string>();
  auto db = std::make_shared<std::string>();
  scan->add_flag("--once", *once, "run one cycle and exit");
  add_db_option(*scan, *db, LedgerUse::Writes);
  scan->add_option("--record", *record,
                   "record what the cycles read and decide into DIR (examples/period/README.md)")
      ->type_name("DIR");
  scan->callback([&config_path, once, record, db] {
    require_config(config_path);
    // Made once, outside the closure below, so a loop that is started again after an exception
    // goes on with the same recorder. run_scan gets a null pointer when --record was not given.
    std::optional<Recorder> recorder;
    if (!record->empty()) recorder.emplace(*record);
    StopOnSignals stop;
    const auto scan = [&] {
      return run_scan(config_path, *once, std::cerr, stop.token(), nullptr,
                      recorder ? &*recorder : nullptr, given_db(*db));
    };
    // A loop outlives what escapes its set-up too; one cycle reports it as it fails.
    const int code = *once ? scan() : run_until_stopped("scan", stop.token(), kRestartDelay, scan);
    if (code != 0) throw CLI::RuntimeError(code);
  });
}

}  // namespace korrin::driver
