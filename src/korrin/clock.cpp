/*
 * Sends a time read to the calling thread's own clock when one is set, and otherwise to the
 * process-wide one, which is the system clock until replaced. The scoped guards swap in a pointer
 * and put the old one back, so nested guards must end in reverse order. Only pointers are kept, so
 * an installed clock must outlive its guard.
 */
#include "korrin/clock.h"

#include <utility>

namespace korrin::clock {
namespace {

class SystemClock final : public Clock {
 public:
  WallTime utc_now() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  MonoTime mono_now() const override { return std::chrono::steady_clock::now(); }
};

// A function-local static is built on first use, so a read during another unit's static
// initialisation still finds the system clock in place.
std::atomic<const Clock*>& installed() {
  static std::atomic<const Clock*> current{&system_clock()};
  return current;
}

// The calling thread's own clock, when one is installed: read before the process-wide one.
const Clock*& thread_clock() {
  thread_local const Clock* current = nullptr;
  return current;
}

const Clock& current() {
  if (const Clock* own = thread_clock()) return *own;
  return *installed().load(std::memory_order_acquire);
}

// Manual monotonic time starts far from the steady clock's epoch so that instants some
// days in the past (restored forecast ages) stay representable.
constexpr std::int64_t kManualMonoStart = std::int64_t{1} << 60;

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

WallTime utc_now() { return current().utc_now(); }
MonoTime mono_now() { return current().mono_now(); }
std::chrono::nanoseconds real_wait(std::chrono::nanoseconds step) {
  return current().real_wait(step);
}

ScopedClock::ScopedClock(const Clock& clock)
    : previous_(installed().exchange(&clock, std::memory_order_acq_rel)) {}

ScopedClock::~ScopedClock() { installed().store(previous_, std::memory_order_release); }

ScopedThreadClock::ScopedThreadClock(const Clock& clock)
    : previous_(std::exchange(thread_clock(), &clock)) {}

ScopedThreadClock::~ScopedThreadClock() { thread_clock() = previous_; }

ManualClock::ManualClock(WallTime start)
    : wall_ns_(start.time_since_epoch().count()), mono_ns_(kManualMonoStart) {}

WallTime ManualClock::utc_now() const {
  return WallTime(std::chrono::nanoseconds(wall_ns_.load(std::memory_order_acquire)));
}

MonoTime ManualClock::mono_now() const {
  return MonoTime(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::nanoseconds(mono_ns_.load(std::memory_order_acquire))));
}

void ManualClock::advance(std::chrono::nanoseconds step) {
  wall_ns_.fetch_add(step.count(), std::memory_order_acq_rel);
  // Monotonic time must not run backwards: a step of -5 s turns only the wall clock back.
  if (step.count() > 0) mono_ns_.fetch_add(step.count(), std::memory_order_acq_rel);
}

void ManualClock::set(WallTime to) {
  // The exchange returns the value it replaces in one atomic step, so two concurrent calls cannot
  // both measure their step from the same old time.
  const std::int64_t before = wall_ns_.exchange(to.time_since_epoch().count());
  const std::int64_t step = to.time_since_epoch().count() - before;
  if (step > 0) mono_ns_.fetch_add(step, std::memory_order_acq_rel);
}

}  // namespace korrin::clock
