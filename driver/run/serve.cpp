#include "run/serve.h"

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "korrin/log.h"
#include "korrin/store.h"
#include "run/exit_code.h"
#include "run/setup.h"
#include "run/stop.h"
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

}  // namespace korrin::driver
