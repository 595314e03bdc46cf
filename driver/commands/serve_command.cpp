/*
 * Adds the `serve` subcommand. Its callback loads the dashboard source, lets the command line
 * override the configured host and port, and keeps serve_until running until a signal arrives.
 */
#include "commands/serve_command.h"

#include <CLI/CLI.hpp>
#include <iostream>
#include <optional>

#include "commands/command.h"
#include "run/exit_code.h"
#include "run/serve.h"
#include "run/setup.h"
#include "run/stop.h"
#include "web/dashboard_page.h"

namespace korrin::driver {
void add_serve_command(CLI::App& app, const std::string& config_path) {
  auto* command = app.add_subcommand(
      "serve", "serve the research dashboard over HTTP (read-only on the ledger)");
  struct Options {
    std::string db, host;
    // Optional rather than 0 by default, because 0 is a valid request for a free port and must
    // differ from an option that was not given.
    std::optional<int> port;
  };
  auto options = std::make_shared<Options>();
  add_db_option(*command, options->db, LedgerUse::Reads,
                "shown once a command that writes it has made it");
  command
      ->add_option("--host", options->host,
                   "address to listen on (default: serve_host of [driver], 127.0.0.1)")
      ->type_name("ADDR");
  command
      ->add_option("--port", options->port,
                   "TCP port, 0 for a free one (default: serve_port of [driver], 8080)")
      ->check(CLI::Range(0, 65535))
      ->type_name("N");
  command->callback([&config_path, options] {
    require_config(config_path);
    // Loaded outside the restart loop: a configuration that cannot be loaded ends the command at
    // once instead of being tried again.
    auto source = load_dashboard_source(
        config_path, options->db.empty() ? std::nullopt : std::optional(options->db));
    if (!source) {
      std::cerr << "korrin: serve: " << source.error().message << '\n';
      throw CLI::RuntimeError(exit_code(source.error()));
    }
    const std::string host = options->host.empty() ? source->settings.serve_host : options->host;
    // With --port 0 the optional holds a value, so 0 is used and serve_port is not.
    const int port = options->port ? *options->port : static_cast<int>(source->settings.serve_port);
    // The signals are taken before any server thread starts.
    StopOnSignals stop;
    // A server that cannot bind or stopped by itself ends the command with its code; what
    // escapes it as an exception starts it again.
    if (const int code =
            run_until_stopped("serve", stop.token(), kRestartDelay,
                              [&] { return serve_until(*source, host, port, stop.token()); });
        code != 0) {
      throw CLI::RuntimeError(code);
    }
  });
}

}  // namespace korrin::driver
