// korrin: the program entry. Each command lives in its own driver/<name>_command file.

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands/calibrate_command.h"
#include "commands/check_command.h"
#include "commands/command.h"
#include "commands/config_command.h"
#include "commands/dashboard_command.h"
#include "commands/events_command.h"
#include "commands/explain_command.h"
#include "commands/maker_command.h"
#include "commands/replay_command.h"
#include "commands/report_command.h"
#include "commands/run_command.h"
#include "commands/scan_command.h"
#include "commands/serve_command.h"
#include "commands/settle_command.h"
#include "commands/sweep_command.h"
#include "commands/verify_command.h"
#include "korrin/spelling.h"
#include "run/exit_code.h"
#include "version.h"

namespace {

// Ends the program's log output however run() ends.
struct LoggingGuard {
  LoggingGuard() = default;
  LoggingGuard(const LoggingGuard&) = delete;
  LoggingGuard& operator=(const LoggingGuard&) = delete;
  ~LoggingGuard() { korrin::driver::stop_logging(); }
};

// The command a command line that names none of korrin's tried to give: the first argument
// left over, when it is no option. None when a command was found, or when an unknown option
// comes first (its value would pass for a command).
std::optional<std::string> unknown_command(CLI::App& app) {
  if (!app.get_subcommands().empty()) return std::nullopt;
  const std::vector<std::string> left = app.remaining();  // in the command line's order
  if (left.empty() || left.front().starts_with('-')) return std::nullopt;
  return left.front();
}

// "korrin: unknown command 'evnts', did you mean 'events'?", or without the question when no
// command is near it.
int refuse_unknown_command(CLI::App& app, const std::string& name) {
  std::vector<std::string> names;
  for (const CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) {
    names.push_back(command->get_name());
  }
  std::cerr << "korrin: unknown command '" << name << "'";
  if (const auto near = korrin::spelling::nearest(name, std::span<const std::string>(names))) {
    std::cerr << ", did you mean '" << *near << "'?\n";
  } else {
    std::cerr << " (korrin --help lists the commands)\n";
  }
  return korrin::driver::exit_code(korrin::driver::Outcome::Usage);
}

int run(int argc, char** argv) {
  CLI::App app{"korrin: research core for daily temperature prediction markets"};
  app.name("korrin");
  app.fallthrough();
  app.footer(korrin::driver::exit_codes_help());
  std::string config_path;
  app.add_option("--config", config_path, "configuration file (TOML)")->type_name("FILE");
  app.set_version_flag("--version", std::string("korrin ") + korrin::driver::kVersion);
  korrin::driver::LogOptions log_options;
  korrin::driver::add_log_options(app, log_options);
  // The log output starts once the options are read and before any command's callback runs.
  LoggingGuard logging;
  app.parse_complete_callback([&log_options] {
    auto setup = korrin::driver::log_setup(log_options, std::getenv("KORRIN_LOG"));
    auto started = setup.and_then(korrin::driver::start_logging);
    if (!started) {
      std::cerr << "korrin: " << started.error().message << '\n';
      throw CLI::RuntimeError(korrin::driver::exit_code(korrin::driver::Outcome::Usage));
    }
  });

  CLI::App* events = app.add_subcommand(
      "events", "print the weather events of an event listing, buckets in order with quotes");
  std::string listing_path;
  events
      ->add_option("--listing", listing_path,
                   "event listing, a JSON array of events (default: 'listing' in the [driver] "
                   "table of the configuration, relative to the configuration's folder)")
      ->type_name("FILE");
  korrin::driver::add_scan_command(app, config_path);
  korrin::driver::add_report_command(app, config_path);
  korrin::driver::add_settle_command(app, config_path);
  korrin::driver::add_calibrate_command(app, config_path);
  korrin::driver::add_replay_command(app, config_path);
  korrin::driver::add_serve_command(app, config_path);
  korrin::driver::add_dashboard_command(app, config_path);
  korrin::driver::add_maker_command(app, config_path);
  korrin::driver::add_run_command(app, config_path);
  korrin::driver::add_check_command(app, config_path);
  korrin::driver::add_config_command(app, config_path);
  korrin::driver::add_explain_command(app, config_path);
  korrin::driver::add_verify_command(app, config_path);
  korrin::driver::add_sweep_command(app);
  app.require_subcommand(0, 1);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ExtrasError& e) {
    if (const auto name = unknown_command(app)) return refuse_unknown_command(app, *name);
    return app.exit(e);
  } catch (const CLI::Error& e) {
    return app.exit(e);
  }
  if (app.get_subcommands().empty()) {
    std::cout << app.help();
    return korrin::driver::exit_code(korrin::driver::Outcome::Done);
  }
  // A sweep reads the configurations its grid file names.
  if (app.got_subcommand("sweep")) return korrin::driver::exit_code(korrin::driver::Outcome::Done);
  if (config_path.empty()) {
    std::cerr << "korrin: --config FILE is required\n";
    return korrin::driver::exit_code(korrin::driver::Outcome::Usage);
  }
  if (events->parsed()) {
    std::optional<std::filesystem::path> listing;
    if (!listing_path.empty()) listing = listing_path;
    return korrin::driver::run_events(config_path, listing, std::cout, std::cerr);
  }
  return korrin::driver::exit_code(korrin::driver::Outcome::Done);
}

}  // namespace

int main(int argc, char** argv) {
  // The core reports failures as values; anything thrown here is a fault of the program, and
  // still ends with one line rather than an abort.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "korrin: internal error: " << e.what() << '\n';
    return korrin::driver::exit_code(korrin::driver::Outcome::Failed);
  }
}
