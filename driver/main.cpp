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
  // Runs on each return from run() and also while an exception unwinds to main(), so log output
  // has stopped before main() reports an internal error.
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

// The options before any command: --config, --version and the log options. The log output
// starts once they are read, before any command's callback runs.
void add_program_options(CLI::App& app, std::string& config_path,
                         korrin::driver::LogOptions& log_options) {
  app.name("korrin");
  app.fallthrough();
  app.footer(korrin::driver::exit_codes_help());
  app.add_option("--config", config_path, "configuration file (TOML)")->type_name("FILE");
  app.set_version_flag("--version", std::string("korrin ") + korrin::driver::kVersion);
  korrin::driver::add_log_options(app, log_options);
  app.parse_complete_callback([&log_options] {
    auto setup = korrin::driver::log_setup(log_options, std::getenv("KORRIN_LOG"));
    auto started = setup.and_then(korrin::driver::start_logging);
    if (!started) {
      std::cerr << "korrin: " << started.error().message << '\n';
      throw CLI::RuntimeError(korrin::driver::exit_code(korrin::driver::Outcome::Usage));
    }
  });
}

// `korrin events` has no callback: it runs after the parse, once --config is known to be given.
const CLI::App* add_events_command(CLI::App& app, std::string& listing_path) {
  CLI::App* events = app.add_subcommand(
      "events", "print the weather events of an event listing, buckets in order with quotes");
  events
      ->add_option("--listing", listing_path,
                   "event listing, a JSON array of events (default: 'listing' in the [driver] "
                   "table of the configuration, relative to the configuration's folder)")
      ->type_name("FILE");
  return events;
}

// Every other command, in the order --help lists them; each runs from its own callback.
void add_commands(CLI::App& app, const std::string& config_path) {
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
}

// Parses the command line, running the command's callback. Returns the exit code when the
// parse ended the program (a refused line, --help, --version, a command's failure); none
// when it went through.
std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ExtrasError& e) {
    if (const auto name = unknown_command(app)) return refuse_unknown_command(app, *name);
    return app.exit(e);
  } catch (const CLI::Error& e) {
    return app.exit(e);
  }
  return std::nullopt;
}

// What is left after a parse that went through: the help when no command was given, the
// --config every command but a sweep needs, and `korrin events`.
int run_after_parse(CLI::App& app, const std::string& config_path, const CLI::App& events,
                    const std::string& listing_path) {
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
  if (events.parsed()) {
    std::optional<std::filesystem::path> listing;
    if (!listing_path.empty()) listing = listing_path;
    return korrin::driver::run_events(config_path, listing, std::cout, std::cerr);
  }
  return korrin::driver::exit_code(korrin::driver::Outcome::Done);
}

int run(int argc, char** argv) {
  CLI::App app{"korrin: research core for daily temperature prediction markets"};
  std::string config_path;
  korrin::driver::LogOptions log_options;
  add_program_options(app, config_path, log_options);
  LoggingGuard logging;
  std::string listing_path;
  const CLI::App* events = add_events_command(app, listing_path);
  add_commands(app, config_path);
  if (const auto ended = parse_command_line(app, argc, argv)) return *ended;
  return run_after_parse(app, config_path, *events, listing_path);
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
