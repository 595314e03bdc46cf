#pragma once
// The live side of the scheduler (jobs/scheduler.h): the jobs of one thread, each run when the
// live schedule says it is due, on the installed clock, in due order.

#include <functional>
#include <stop_token>
#include <vector>

#include "jobs/scheduler.h"

namespace korrin::driver {

// A job of a live thread: which it is (for its times) and one step of it.
struct ScheduledJob {
  JobKind kind;
  std::function<JobStep()> run;
};

// Runs `jobs` on this thread, each when next_due says, from now on (the installed clock's
// utc_now) until `stop` is requested or a step is cut short by it: the earliest due first,
// ties in the order given. The waits between steps end at once on a stop.
void run_schedule(const LiveSchedule& schedule, const std::vector<ScheduledJob>& jobs,
                  const std::stop_token& stop);

}  // namespace korrin::driver
