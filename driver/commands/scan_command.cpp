#include "commands/scan_command.h"

#include <fmt/format.h>

#include <chrono>

#include "commands/command.h"
#include "commands/exit_code.h"
#include "commands/job_command.h"
#include "commands/stop.h"
#include "jobs/jobs.h"
#include "log.h"

namespace korrin::driver {

int run_scan(const std::filesystem::path& config_path, bool once, std::ostream& err,
             const std::stop_token& stop) {
  return with_context(config_path, make_live_sources, err, [&](Context& context) {
    // An interval of 0 runs cycles back to back, a second apart.
    const auto interval = context.config.scan_interval_min == 0
                              ? std::chrono::seconds(1)
                              : std::chrono::seconds(context.config.scan_interval_min * 60);
    context.stop = stop;
    while (!stop.stop_requested()) {
      const auto started = std::chrono::steady_clock::now();
      auto report = scan_cycle(context);
      if (!report && stop.stop_requested()) break;  // a cycle cut short writes nothing
      if (!report) {
        log::error("korrin::driver", "scan cycle failed", {{"reason", report.error().message}});
        if (once) {
          err << "korrin: scan failed: " << report.error().message << '\n';
          return exit_code(report.error());
        }
      } else if (once) {
        return exit_code(Outcome::Done);
      }
      sleep_for(stop, started + interval - std::chrono::steady_clock::now());
    }
    log::info("korrin::driver", "scan stopped");
    return exit_code(Outcome::Done);
  });
}

void add_scan_command(CLI::App& app, const std::string& config_path) {
  CLI::App* scan = app.add_subcommand(
      "scan",
      "scan cycles: price every bucket of the listing, book paper orders and run the trend "
      "strategies (every scan_interval_min minutes)");
  auto once = std::make_shared<bool>(false);
  scan->add_flag("--once", *once, "run one cycle and exit");
  scan->callback([&config_path, once] {
    require_config(config_path);
    StopOnSignals stop;
    if (const int code = run_scan(config_path, *once, std::cerr, stop.token()); code != 0) {
      throw CLI::RuntimeError(code);
    }
  });
}

}  // namespace korrin::driver
