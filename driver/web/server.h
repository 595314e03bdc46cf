#pragma once
// The dashboard's HTTP server, read-only on the ledger. Routes: GET / (the page), GET
// /healthz ("ok", or 503 when the ledger cannot be opened), GET /style.css; anything else
// is 404.

#include <memory>
#include <string>
#include <string_view>

#include "korrin/error.h"
#include "web/dashboard_page.h"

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
  // message naming the address. A host that is not loopback is served with a warning in
  // the log; clients that are not on loopback are shown no file system paths.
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

// Whether `address` (a host to bind, or a client's address) is this machine's loopback:
// "localhost", 127.0.0.0/8, ::1, or an IPv4 loopback mapped into IPv6.
bool is_loopback(std::string_view address);

// "http://HOST:PORT/", an IPv6 address in brackets.
std::string server_url(const std::string& host, int port);

}  // namespace korrin::driver
