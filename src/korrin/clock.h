#pragma once
// The process-wide clock. Every "now" of the core reads it: the UTC wall clock for
// timestamps and cutoffs, the monotonic clock for the ages of cached forecasts. It is the
// system's by default; a test or a replay installs its own for a scope.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace korrin::clock {

using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;
using MonoTime = std::chrono::steady_clock::time_point;

// A source of both instants. Implementations must be safe to read from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime utc_now() const = 0;
  virtual MonoTime mono_now() const = 0;
  // How long a real wait lasts while this clock moves by `step`: `step` itself, unless the
  // clock runs at a pace of its own (a simulation running faster than real time).
  virtual std::chrono::nanoseconds real_wait(std::chrono::nanoseconds step) const { return step; }
};

// The current UTC time of the installed clock.
WallTime utc_now();
// The current monotonic instant of the installed clock.
MonoTime mono_now();
// The real wait while the installed clock moves by `step` (Clock::real_wait).
std::chrono::nanoseconds real_wait(std::chrono::nanoseconds step);

// The system's clocks.
const Clock& system_clock();

// Installs `clock` as the process-wide clock for the guard's lifetime and restores the
// previous one on destruction. REQUIRES: `clock` outlives the guard; guards nest LIFO.
class ScopedClock {
 public:
  explicit ScopedClock(const Clock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  const Clock* previous_;
};

// Installs `clock` for the calling thread alone for the guard's lifetime: while set, the
// thread's utc_now, mono_now and real_wait read it instead of the process-wide clock, so
// threads can run side by side each in its own simulated time. Restores the thread's previous
// clock (or none) on destruction. REQUIRES: `clock` outlives the guard; guards nest LIFO.
class ScopedThreadClock {
 public:
  explicit ScopedThreadClock(const Clock& clock);
  ~ScopedThreadClock();
  ScopedThreadClock(const ScopedThreadClock&) = delete;
  ScopedThreadClock& operator=(const ScopedThreadClock&) = delete;

 private:
  const Clock* previous_;
};

// A clock that moves only when told to: simulated time for tests and replays. Both
// instants advance together; setting the wall time moves the monotonic one by the same step.
class ManualClock : public Clock {
 public:
  explicit ManualClock(WallTime start);
  WallTime utc_now() const override;
  MonoTime mono_now() const override;
  // Moves both clocks forward by `step` (a negative step is ignored for the monotonic one).
  void advance(std::chrono::nanoseconds step);
  // Sets the wall clock to `to`; the monotonic clock moves by the same amount if forward.
  void set(WallTime to);

 private:
  std::atomic<std::int64_t> wall_ns_;
  std::atomic<std::int64_t> mono_ns_;
};

}  // namespace korrin::clock
