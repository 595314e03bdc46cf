/*
 * Lets long-running loops end promptly on SIGINT or SIGTERM. A thread collects the signals and
 * requests a stop on a token; the sleeping helpers wait on such a token, and run_until_stopped
 * restarts a throwing body between such sleeps.
 */
#include "run/stop.h"

#include <pthread.h>

#include <condition_variable>
#include <ctime>
#include <exception>
#include <mutex>

#include "korrin/clock.h"
#include "korrin/log.h"
#include "run/exit_code.h"

namespace korrin::driver {

StopOnSignals::StopOnSignals() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  // Blocked before the thread starts, so that it inherits the mask: sigtimedwait needs its signals
  // blocked, or their default action could end the process.
  pthread_sigmask(SIG_BLOCK, &signals_, &previous_);
  waiter_ = std::thread([this] {
    // A bounded wait, so the destructor ends the thread without sending it a signal. Later
    // signals are taken too: they must not end the process while the loop winds down.
    const timespec tick{0, 100'000'000};
    while (!closing_) {
      const int sig = sigtimedwait(&signals_, nullptr, &tick);
      if (sig > 0 && signal_ == 0) {
        // Stored before the stop is requested, so code woken by it already sees the signal number.
        signal_ = sig;
        source_.request_stop();
      }
    }
  });
}

StopOnSignals::~StopOnSignals() {
  closing_ = true;
  waiter_.join();
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

bool sleep_for(const std::stop_token& stop, std::chrono::steady_clock::duration duration) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // The predicate never holds, so a spurious wake-up resumes the wait; only the time running out
  // or a stop ends it.
  woken.wait_for(lock, stop, clock::real_wait(duration), [] { return false; });
  return !stop.stop_requested();
}

void wait_for_stop(const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait(lock, stop, [] { return false; });
}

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
  return exit_code(Outcome::Done);
}

}  // namespace korrin::driver
