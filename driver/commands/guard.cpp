/*
 * Calls a command body again after each std::exception it throws, pausing between attempts, until
 * it returns or a stop is requested.
 */
#include "commands/guard.h"

#include "commands/exit_code.h"
#include "commands/stop.h"
#include "korrin/log.h"

namespace korrin::driver {

int run_until_stopped(const char* command, const std::stop_token& stop,
                      std::chrono::milliseconds delay, const std::function<int()>& body) {
  while (!stop.stop_requested()) {
    try {
      return body();
    } catch (const std::exception& e) {
      log::error(
          "korrin::driver", "command ended by an exception; starting it again",
          {{"command", command}, {"reason", e.what()}, {"in_ms", std::to_string(delay.count())}});
    }
    sleep_for(stop, delay);
  }
  // Reached only through a requested stop, which counts as done even when every attempt threw.
  return exit_code(Outcome::Done);
}

}  // namespace korrin::driver
