/*
 * Works out when each job is due and runs single job steps. run_job_step hands a step to the
 * function of its job, which counts the attempt, runs the job under a guard, ends it in the
 * recording and then logs the outcome through a StepLog, adding a successful report to the run's
 * JobTotals. The recording is ended before the outcome is reported, so a failed job is closed
 * there too. next_due reads no clock: it computes from the times it is given.
 */
#include "jobs/scheduler.h"

#include <fmt/format.h>

#include "feed/feed.h"
#include "jobs/guard.h"
#include "korrin/log.h"
#include "record/recording_sources.h"

namespace korrin::driver {
namespace {

// Tells of one job step under a run's rules: live, the job's line; a replay, each failure
// with its timeline line.
class StepLog {
 public:
  StepLog(JobKind job, const JobRules& rules, JobTotals& totals)
      : name_(job_name(job)), rules_(rules), totals_(totals) {}

  void failed(const Error& e) {
    // The first failure is the one the step returns. A scan can fail twice, in its outcome and in
    // placing quotes; both are still logged.
    if (!failure_) failure_ = e;
    if (!rules_.line) {
      log::error("korrin::run", "job failed", {{"job", name_}, {"reason", e.message}});
      return;
    }
    const std::string line = std::to_string(*rules_.line);
    totals_.failures.push_back(fmt::format("line {}: {}: {}", line, name_, e.message));
    log::error("korrin::driver", "replay step failed",
               {{"line", line}, {"step", name_}, {"error", e.message}});
  }

  void done(const std::string& summary) const {
    if (!rules_.line) log::info("korrin::run", "job done", {{"job", name_}, {"summary", summary}});
  }

  JobStep end() const { return {false, failure_}; }

 private:
  const char* name_;
  // Rules and totals are held by reference and must outlive this object; the step functions keep
  // it as a local over their own arguments.
  const JobRules& rules_;
  JobTotals& totals_;
  std::optional<Error> failure_;
};

JobStep scan_step(Context& context, const JobRules& rules, JobTotals& totals) {
  ++totals.scans;
  // A job the live run survived (its exceptions included) fails in a replay as it did there.
  auto cycle = guarded("scan cycle", [&] { return scan_cycle(context); });
  // A stop counts as a cut only when the cycle also failed; the error is then dropped. A cycle
  // that completed despite a pending stop is recorded and counted as usual.
  if (!cycle && context.stop.stop_requested()) {
    finish_recorded_job(context, nullptr);  // a cycle cut short writes nothing
    return {true, std::nullopt};
  }
  finish_recorded_job(context, "scan");
  StepLog out(JobKind::Scan, rules, totals);
  const bool ran = cycle.has_value();
  // Must come before scan_outcome, which takes the cycle by move; `ran` keeps the answer needed
  // further down.
  if (ran) add_scan(totals.scan, *cycle);
  // A cycle that priced nothing because its sources failed wrote what it decided: it counts
  // as a failed job with its figures kept.
  if (const auto outcome = scan_outcome(std::move(cycle)); !outcome) {
    out.failed(outcome.error());
  } else {
    out.done(format_scan_report(*outcome));
  }
  // Tests whether the cycle returned a report, not its outcome: quotes are also placed after a
  // cycle that reported a source failure.
  if (ran && rules.place_after_scan != nullptr) {
    // New signals become maker quotes on the books the feed holds now.
    Feed& feed = *rules.place_after_scan;
    auto placed = guarded("placing maker quotes", [&] { return feed.place(); });
    if (!placed) out.failed(placed.error());
  }
  return out.end();
}

JobStep settle_step(Context& context, const JobRules& rules, JobTotals& totals) {
  ++totals.settles;
  auto report = guarded("settle", [&] { return settle_open(context); });
  finish_recorded_job(context, "settle");
  StepLog out(JobKind::Settle, rules, totals);
  // Unlike a scan, a settle has no cut-short path: an error met while stopping is reported as a
  // failed job.
  if (!report) {
    out.failed(report.error());
    return out.end();
  }
  totals.settle.events_settled += report->events_settled;
  totals.settle.orders_settled += report->orders_settled;
  totals.settle.pnl += report->pnl;
  totals.settle.events_unclear += report->events_unclear;
  out.done(format_settle_report(*report));
  return out.end();
}

JobStep calibrate_step(Context& context, const JobRules& rules, JobTotals& totals) {
  ++totals.calibrations;
  auto report = guarded("calibrate", [&] { return calibrate(context); });
  finish_recorded_job(context, "calibrate");
  StepLog out(JobKind::Calibrate, rules, totals);
  // A failed calibration stays counted in `calibrations` but adds nothing to the sums below.
  if (!report) {
    out.failed(report.error());
    return out.end();
  }
  totals.calibrate.observations += report->observations;
  totals.calibrate.biases += report->biases;
  out.done(format_calibrate_report(*report));
  return out.end();
}

}  // namespace

void finish_recorded_job(Context& context, const char* job) {
  // The cast gives null for sources that do not record, which makes the call a no-op.
  if (auto* recording = dynamic_cast<RecordingSources*>(&context.sources)) recording->finish(job);
}

const char* job_name(JobKind job) {
  switch (job) {
    case JobKind::Scan:
      return "scan";
    case JobKind::Settle:
      return "settle";
    case JobKind::Calibrate:
      return "calibrate";
  }
  return "job";
}

LiveSchedule live_schedule(const config::Config& config, const DriverSettings& settings) {
  return {std::chrono::minutes(config.scan_interval_min),
          std::chrono::minutes(settings.settle_interval_min), settings.calibrate_hour_utc};
}

clock::WallTime next_due(const LiveSchedule& schedule, JobKind job, clock::WallTime started,
                         std::optional<clock::WallTime> last) {
  switch (job) {
    case JobKind::Scan: {
      if (!last) return started;
      // With an interval of 0 the next scan would be due at the instant the last one began; one
      // second keeps the due time moving forward.
      const std::chrono::seconds every = schedule.scan_every.count() == 0
                                             ? std::chrono::seconds(1)
                                             : std::chrono::seconds(schedule.scan_every);
      return *last + every;
    }
    case JobKind::Settle:
      return last ? *last + schedule.settle_every : started;
    case JobKind::Calibrate: {
      const clock::WallTime after = last ? *last : started;
      // Starts from UTC midnight of the reference day. With hour 6, a reference of 05:30 gives
      // 06:00 the same day; exactly 06:00 gives 06:00 the next day, because the test below
      // includes equality and a run begun on the hour is not due again at once.
      const auto day = std::chrono::floor<std::chrono::days>(after);
      clock::WallTime next = day + std::chrono::hours(schedule.calibrate_hour_utc);
      if (next <= after) next += std::chrono::days(1);
      return next;
    }
  }
  return started;
}

// `failure` is not carried over, since the total holds only counts. A count newly added to
// ScanReport needs its own line here, or it stays zero in the run's totals.
void add_scan(ScanReport& total, const ScanReport& one) {
  total.events_listed += one.events_listed;
  total.events_priced += one.events_priced;
  total.events_skipped += one.events_skipped;
  for (std::size_t r = 0; r < kSkipReasons; ++r) total.skips[r] += one.skips[r];
  total.entries_unreadable += one.entries_unreadable;
  total.snapshots += one.snapshots;
  auto& f = total.funnel;
  f.candidate_count += one.funnel.candidate_count;
  f.priority_candidate_count += one.funnel.priority_candidate_count;
  f.event_cap_skipped += one.funnel.event_cap_skipped;
  f.fee_lookup_failed += one.funnel.fee_lookup_failed;
  f.fee_gate_skipped += one.funnel.fee_gate_skipped;
  f.exposure_cap_skipped += one.funnel.exposure_cap_skipped;
  f.duplicate_skipped += one.funnel.duplicate_skipped;
  f.new_orders += one.funnel.new_orders;
  total.shadow_entries += one.shadow_entries;
  total.shadow_exits += one.shadow_exits;
  total.experiment_entries += one.experiment_entries;
  total.experiment_exits += one.experiment_exits;
  total.trend_entries += one.trend_entries;
  total.early_exits += one.early_exits;
}

JobStep run_job_step(JobKind job, Context& context, const JobRules& rules, JobTotals& totals) {
  switch (job) {
    case JobKind::Scan:
      return scan_step(context, rules, totals);
    case JobKind::Settle:
      return settle_step(context, rules, totals);
    case JobKind::Calibrate:
      return calibrate_step(context, rules, totals);
  }
  return {};
}

}  // namespace korrin::driver
