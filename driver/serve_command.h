#pragma once
// `korrin serve`: the research dashboard over HTTP, read-only on the ledger. Routes: GET /
// (the page), GET /healthz ("ok", or 503 when the ledger cannot be opened), GET /style.css;
// anything else is 404.

#include <memory>
#include <string>

#include "dashboard_page.h"
#include "error.h"

namespace CLI {
class App;
}

namespace korrin::driver {

// A dashboard server: bind, then run until stop(). Every request opens its own read-only
// Store, so no connection is ever shared between the server's threads.
class DashboardServer {
 public:
  explicit DashboardServer(DashboardSource source);
  ~DashboardServer();
  DashboardServer(const DashboardServer&) = delete;
  DashboardServer& operator=(const DashboardServer&) = delete;

  // Listens on `host`:`port` (0 picks a free port); returns the port bound. Fails with a
  // message naming the address.
  [[nodiscard]] Result<int> bind(const std::string& host, int port);
  // Serves requests until stop(). REQUIRES: bind() succeeded. False when the loop failed.
  bool run();
  // Whether run() is serving.
  bool running() const;
  // Makes run() return; callable from any thread, a no-op unless running.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "http://HOST:PORT/", an IPv6 address in brackets.
std::string server_url(const std::string& host, int port);

// Adds the `serve` subcommand to `app`; its callback reads `config_path` (the --config
// option's value) when it runs. It prints "korrin: serving URL" once listening, stops on
// SIGINT or SIGTERM with exit code 0, and exits 1 when the address cannot be bound.
void add_serve_command(CLI::App& app, const std::string& config_path);

}  // namespace korrin::driver
