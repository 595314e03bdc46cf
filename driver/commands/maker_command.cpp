/*
 * Registers the order-book subcommand and, when it is chosen, carries its options into a shared
 * plan for run_maker. The run is made once with --once; otherwise it goes through
 * run_until_stopped, which starts it again after an exception. Both ways leave their result in one
 * variable, from which the callback prints the summary or raises the error's exit code.
 */
#include "commands/maker_command.h"

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "commands/command.h"
#include "korrin/error.h"
#include "record/recorder.h"
#include "run/exit_code.h"
#include "run/maker.h"
#include "run/stop.h"

namespace korrin::driver {

void add_maker_command(CLI::App& app, const std::string& config_path) {
  CLI::App* maker = app.add_subcommand(
      "maker",
      "order-book feed: keep the books, place simulated maker quotes on recent signals, fill "
      "them with the reported trades and expire them");
  // Shared with the callback, since --once writes straight into the plan during parsing, after
  // this function has returned.
  auto plan = std::make_shared<MakerPlan>();
  auto db = std::make_shared<std::string>();
  auto feed = std::make_shared<std::string>();
  add_db_option(*maker, *db, LedgerUse::Writes);
  maker
      ->add_option("--feed", *feed,
                   "order-book messages: a JSON-lines file, an http(s) URL answering such "
                   "lines, or the venue's market channel at a ws(s):// URL (default: "
                   "'book_feed' in the [driver] table)")
      ->type_name("FILE|URL");
  auto record = std::make_shared<std::string>();
  maker->add_flag("--once", plan->once, "read the feed once and exit");
  maker
      ->add_option("--record", *record,
                   "record the market channel's frames, expiry runs and listing reads into DIR")
      ->type_name("DIR");
  maker->callback([&config_path, plan, db, feed, record] {
    require_config(config_path);
    std::optional<Recorder> recorder;
    if (!record->empty()) recorder.emplace(*record);
    plan->recorder = recorder ? &*recorder : nullptr;
    plan->config_path = config_path;
    // Empty means the option was not given, so the plan keeps its own default.
    if (!db->empty()) plan->db_path = *db;
    if (!feed->empty()) plan->feed = *feed;
    // Set only when an attempt returns; a stop that comes before that leaves it as
    // default-constructed.
    Result<MakerRunSummary> summary;
    {
      StopOnSignals stop;
      const auto run = [&] {
        summary = run_maker(*plan, stop.token());
        // Only an exception causes another attempt. An error held in `summary` still returns 0
        // here, so it ends the loop and is reported below.
        return 0;
      };
      // A loop outlives what escapes its set-up too; one read reports it as it fails.
      if (plan->once) {
        run();
      } else {
        run_until_stopped("maker", stop.token(), kRestartDelay, run);
      }
    }
    if (!summary) {
      std::cerr << "korrin: " << summary.error().message << '\n';
      throw CLI::RuntimeError(exit_code(summary.error()));
    }
    std::cout << format_maker_summary(*summary) << std::endl;
  });
}

}  // namespace korrin::driver
