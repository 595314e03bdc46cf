#include "commands/serve_command.h"

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <thread>

#include "commands/command.h"
#include "commands/exit_code.h"
#include "commands/guard.h"
#include "commands/run_setup.h"
#include "commands/stop.h"
#include "korrin/log.h"
#include "web/server.h"

namespace korrin::driver {
namespace {

constexpr const char* kTarget = "korrin::serve";

}  // namespace

int serve_until(const DashboardSource& source, const std::string& host, int port,
                const std::stop_token& stop) {
  DashboardServer server(source);
  auto bound = server.bind(host, port);
  if (!bound) {
    std::cerr << "korrin: serve: " << bound.error().message << '\n';
    return exit_code(bound.error());
  }
  std::cout << "korrin: serving " << server_url(host, *bound) << std::endl;
  log::info(kTarget, "serving the dashboard",
            {{"url", server_url(host, *bound)}, {"ledger", source.db_path}});
  // Not fatal: the ledger may appear later (a first scan creates it); the page and /healthz
  // say so meanwhile.
  if (auto ledger = require_ledger_file(source.db_path).and_then([&] {
        return store::Store::open_read_only(source.db_path);
      });
      !ledger) {
    log::warn(kTarget, "the ledger cannot be opened yet", {{"reason", ledger.error().message}});
  }

  std::atomic<bool> done{false};
  std::stop_source halt;  // requested by `stop`, or when the server ended by itself
  const std::stop_callback forward(stop, [&halt] { halt.request_stop(); });
  std::thread stopper([&] {
    wait_for_stop(halt.get_token());
    // A stop may come before the loop has started; stop() only ends a running loop.
    while (!done && !server.running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    server.stop();
  });
  const bool ran = server.run();
  done = true;
  halt.request_stop();
  stopper.join();
  if (stop.stop_requested()) {
    log::info(kTarget, "stopped");
    return exit_code(Outcome::Done);
  }
  std::cerr << "korrin: serve: the server stopped unexpectedly" << (ran ? "" : " (accept failed)")
            << '\n';
  return exit_code(Outcome::Failed);
}

void add_serve_command(CLI::App& app, const std::string& config_path) {
  auto* command = app.add_subcommand(
      "serve", "serve the research dashboard over HTTP (read-only on the ledger)");
  struct Options {
    std::string db, host;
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
    auto source = load_dashboard_source(
        config_path, options->db.empty() ? std::nullopt : std::optional(options->db));
    if (!source) {
      std::cerr << "korrin: serve: " << source.error().message << '\n';
      throw CLI::RuntimeError(exit_code(source.error()));
    }
    const std::string host = options->host.empty() ? source->settings.serve_host : options->host;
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
