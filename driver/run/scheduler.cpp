#include "run/scheduler.h"

#include <algorithm>
#include <optional>

#include "korrin/clock.h"
#include "run/stop.h"

namespace korrin::driver {

void run_schedule(const LiveSchedule& schedule, const std::vector<ScheduledJob>& jobs,
                  const std::stop_token& stop) {
  if (jobs.empty()) return;
  const clock::WallTime started = clock::utc_now();
  std::vector<std::optional<clock::WallTime>> last(jobs.size());
  const auto due = [&](std::size_t i) {
    return next_due(schedule, jobs[i].kind, started, last[i]);
  };
  while (!stop.stop_requested()) {
    std::size_t next = 0;
    for (std::size_t i = 1; i < jobs.size(); ++i) {
      if (due(i) < due(next)) next = i;
    }
    const clock::WallTime at = due(next);
    if (const auto now = clock::utc_now(); at > now && !sleep_for(stop, at - now)) break;
    // From its due time at the latest, so that a wait ending early cannot run it twice.
    last[next] = std::max(at, clock::utc_now());
    if (jobs[next].run().cut_short) break;
  }
}

}  // namespace korrin::driver
