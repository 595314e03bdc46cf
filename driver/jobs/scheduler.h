#pragma once
// The one scheduler of the jobs of a ledger: when each job is due and what one step of a job
// does. A live run (run/scheduler.h) takes its times from the configuration's intervals and
// the system clock; a replay and a sweep's variants from their timeline's steps under a
// recorded clock. Both run every step through run_job_step, so what follows a job (maker
// quotes after a scan), how its outcome is logged and counted and what its failure does are
// written once.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jobs/calibrate.h"
#include "jobs/context.h"
#include "jobs/scan.h"
#include "jobs/settle.h"
#include "korrin/clock.h"
#include "korrin/config.h"
#include "korrin/error.h"
#include "sources/settings.h"

namespace korrin::driver {

class Feed;

enum class JobKind { Scan, Settle, Calibrate };

// "scan", "settle", "calibrate": the job's name in log lines and failures.
const char* job_name(JobKind job);

// When a live run's jobs are due, from the configuration.
struct LiveSchedule {
  std::chrono::minutes scan_every{0};    // scan_interval_min; 0: back to back, a second apart
  std::chrono::minutes settle_every{0};  // settle_interval_min
  std::int64_t calibrate_hour_utc = 0;   // calibrate_hour_utc, 0-23
};

// The live schedule of `config` and `settings`.
LiveSchedule live_schedule(const config::Config& config, const DriverSettings& settings);

// When `job` is next due under `schedule` for a schedule that began at `started`, its last run
// having begun at `last` (absent: it has not run). Scans and settles run at `started`, then
// every interval after the start of the last run; calibration at the first
// calibrate_hour_utc:00 after `started` (or after the last run), so once a day.
clock::WallTime next_due(const LiveSchedule& schedule, JobKind job, clock::WallTime started,
                         std::optional<clock::WallTime> last);

// What a run counts of its jobs.
struct JobTotals {
  std::uint64_t scans = 0, settles = 0, calibrations = 0;
  std::vector<std::string> failures;  // a replay's: "line N: scan: message" of each failed job
  ScanReport scan;                    // counts summed over the scans
  SettleReport settle;
  CalibrateReport calibrate;
};

// Adds the counts of `one` to `total`.
void add_scan(ScanReport& total, const ScanReport& one);

// How a run tells of its jobs and what follows a scan.
struct JobRules {
  // A replay's timeline line of the step: each failure is kept in the totals and logged as a
  // replay step's. Absent (live): each job logs its line, "job done" or "job failed".
  std::optional<std::size_t> line;
  // The feed that places maker quotes after each scan that ran (a period that is not a
  // recording); null where the run's feed places them on its next book update (live, and the
  // replay of a recording, which holds that update).
  Feed* place_after_scan = nullptr;
};

// How one job step ended: cut short by the context's stop (nothing written, nothing logged),
// or run, with the failure when it failed.
struct JobStep {
  bool cut_short = false;
  std::optional<Error> failure;
};

// Runs one step of `job` over `context` and what follows it, ends it in the recording of the
// context's sources (when they record), logs and counts it into `totals` under `rules`. An
// exception escaping the job fails it as an error does; a failure never ends the run.
JobStep run_job_step(JobKind job, Context& context, const JobRules& rules, JobTotals& totals);

// Ends the job `job` (null: cut short) of `context` in its recording, when its sources
// record.
void finish_recorded_job(Context& context, const char* job);

}  // namespace korrin::driver
