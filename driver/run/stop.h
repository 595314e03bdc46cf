#pragma once
// One way to stop a long-running command: SIGINT and SIGTERM are taken by a thread of their
// own, which requests a stop on a shared std::stop_source. Loops check the token between
// their writes and sleep with sleep_for(), which a stop ends at once.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

namespace korrin::driver {

// Takes SIGINT and SIGTERM for its lifetime (the first requests the stop, later ones are
// taken and ignored). The signals are blocked in the constructing
// thread, so construct it before starting other threads: they inherit the mask and no
// signal ends the process halfway through a write. The previous mask is restored on
// destruction.
class StopOnSignals {
 public:
  StopOnSignals();
  ~StopOnSignals();
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

  // Stopped when a signal arrives or request_stop() is called.
  std::stop_token token() const { return source_.get_token(); }
  // Stops without a signal (the owner ended by itself); wakes whatever waits on the token.
  void request_stop() { source_.request_stop(); }
  // The signal that requested the stop, or 0.
  int signal() const { return signal_.load(); }

 private:
  std::stop_source source_;
  sigset_t signals_{};
  sigset_t previous_{};
  std::atomic<int> signal_{0};
  std::atomic<bool> closing_{false};
  std::thread waiter_;
};

// Sleeps for `duration` of the installed clock (clock::real_wait) unless `stop` is (or
// becomes) requested; true when the whole time passed, false when a stop ended it.
bool sleep_for(const std::stop_token& stop, std::chrono::steady_clock::duration duration);

// Sleeps until `stop` is requested.
void wait_for_stop(const std::stop_token& stop);

// How long a command or job that ended early waits before it starts again.
inline constexpr std::chrono::seconds kRestartDelay{60};

// Runs `body` (a command's run, returning its exit code) until it returns or `stop` is
// requested; when an exception escapes it, logs it (naming `command`) and runs it again after
// `delay`. Returns what `body` returned, or 0 when stopped after an exception.
int run_until_stopped(const char* command, const std::stop_token& stop,
                      std::chrono::milliseconds delay, const std::function<int()>& body);

}  // namespace korrin::driver
