// The replay loop: one recorded period through the jobs in simulated time.

#include <fmt/format.h>

#include <algorithm>

#include "commands/guard.h"
#include "commands/replay_command.h"
#include "config.h"
#include "feed/feed_reader.h"
#include "log.h"
#include "sources/files.h"
#include "sources/listing.h"
#include "sources/settings.h"
#include "sources/stations.h"

namespace korrin::driver {
namespace {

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

// Runs one job step; a failure is recorded and the replay goes on.
Result<void> run_job(const Step& step, Context& context, Feed& feed, ReplaySummary& summary,
                     bool recorded) {
  auto note = [&](const Error& e) {
    summary.failures.push_back(
        fmt::format("line {}: {}: {}", step.line, step_name(step.type), e.message));
    log::error("korrin::driver", "replay step failed",
               {{"line", std::to_string(step.line)},
                {"step", step_name(step.type)},
                {"error", e.message}});
  };
  switch (step.type) {
    case StepType::Scan: {
      ++summary.scans;
      // A job the live run survived (its exceptions included) fails here as it did there.
      auto report = guarded("scan cycle", [&] { return scan_cycle(context); });
      if (!report) {
        note(report.error());
        return {};
      }
      add_scan(summary.scan, *report);
      // A cycle that priced nothing because its sources failed wrote what it decided, as the
      // live run's did: it counts as a failed job with its figures kept.
      if (report->failure) note(*report->failure);
      // A live run's feed places quotes on its next book update, which its recording holds.
      if (recorded) return {};
      // New signals become maker quotes on the books the feed holds now.
      auto placed = guarded("placing maker quotes", [&] { return feed.place(); });
      if (!placed) note(placed.error());
      return {};
    }
    case StepType::Settle: {
      ++summary.settles;
      auto report = guarded("settle", [&] { return settle_open(context); });
      if (!report) {
        note(report.error());
        return {};
      }
      summary.settle.events_settled += report->events_settled;
      summary.settle.orders_settled += report->orders_settled;
      summary.settle.pnl += report->pnl;
      summary.settle.events_unclear += report->events_unclear;
      return {};
    }
    case StepType::Calibrate: {
      ++summary.calibrations;
      auto report = guarded("calibrate", [&] { return calibrate(context); });
      if (!report) {
        note(report.error());
        return {};
      }
      summary.calibrate.observations += report->observations;
      summary.calibrate.biases += report->biases;
      return {};
    }
    default:
      return {};
  }
}

}  // namespace

Result<void> replay_steps(const Period& period, std::size_t end, const ReplayJobs& jobs,
                          clock::ManualClock& clock, ReplaySummary& summary,
                          const ReplayProgress& progress) {
  const Timeline& timeline = period.timeline;
  Feed feed(jobs.store);
  feed.set_fill_rule(maker::fill_rule(jobs.configuration.config));
  // Recorded market-channel frames go through the reader the live feed used.
  FeedReader reader(feed, false, [] { return Result<void>(); });
  ReplaySources sources(&feed);
  openmeteo::ForecastCache cache(jobs.configuration.config.forecast_ttl_min);
  Context context{jobs.configuration.config,
                  jobs.configuration.settings,
                  jobs.stations,
                  jobs.store,
                  sources,
                  cache};

  // A recording holds the live feed's expiry runs; a period expires quotes at every step.
  const bool recorded = timeline.recorded;
  for (std::size_t i = 0; i < end; ++i) {
    const Step& step = timeline.steps[i];
    clock.set(step.at);
    if (!recorded) {
      if (auto expired = feed.tick(); !expired) {
        summary.failures.push_back(
            fmt::format("line {}: maker expiry: {}", step.line, expired.error().message));
      }
    }
    switch (step.type) {
      case StepType::Listing:
      case StepType::Forecast:
      case StepType::Fees:
      case StepType::Observations:
      case StepType::Books:
      case StepType::Event: {
        const Result<StepData>& data = period.data[period.data_of[i]];
        if (!data) {
          return tl::unexpected(data.error().with_context(
              fmt::format("{}:{}", timeline.files[step.part].string(), step.line)));
        }
        sources.apply(step, *data);
        // A listing the live maker could not read left its tokens as they were.
        if (step.type == StepType::Listing && step.scope != "jobs" && data->tokens)
          feed.set_tokens(data->tokens);
        break;
      }
      case StepType::Book: {
        auto applied = guarded("applying a book message", [&] {
          return step.frame ? reader.process_parsed_frame(*period.data[period.data_of[i]]->frame)
                            : feed.apply(step.message);
        });
        if (!applied) {
          summary.failures.push_back(
              fmt::format("line {}: book: {}", step.line, applied.error().message));
        }
        break;
      }
      case StepType::Expire:
        if (auto expired = feed.tick(); !expired) {
          summary.failures.push_back(
              fmt::format("line {}: maker expiry: {}", step.line, expired.error().message));
        }
        break;
      case StepType::Resync:
        feed.await_books(step.tokens);
        break;
      case StepType::Recording:
        break;
      default:
        if (step.type == StepType::Scan) sources.set_fresh(step.fresh);
        if (auto done = run_job(step, context, feed, summary, recorded); !done)
          return tl::unexpected(done.error());
        break;
    }
    if (progress) progress(step, i, end);
  }
  summary.feed = feed.counts();
  summary.reader = reader.counts();
  return {};
}

Result<ReplaySummary> run_replay(const ReplayPlan& plan, const ReplayProgress& progress) {
  const auto started = std::chrono::steady_clock::now();
  auto loaded = load_configuration(plan.config_path);
  if (!loaded) return tl::unexpected(loaded.error());
  const config::Config& config = loaded->config;
  auto stations = Stations::load(resolve_from_config(plan.config_path, config.stations_path));
  if (!stations) return tl::unexpected(stations.error());
  auto period = load_period({plan.period_dir}, plan.from, plan.to, plan.until);
  if (!period) return tl::unexpected(period.error());

  const auto& steps = period->timeline.steps;
  ReplaySummary summary;
  summary.db_path =
      plan.db_path ? *plan.db_path : resolve_from_config(plan.config_path, config.db_path);
  summary.notes = period->timeline.notes;
  std::size_t end = steps.size();
  if (plan.until) {
    end = static_cast<std::size_t>(
        std::find_if(steps.begin(), steps.end(),
                     [&](const Step& step) { return step.at > *plan.until; }) -
        steps.begin());
    summary.stopped_early = end != steps.size();
    // Nothing recorded before then: nothing to run, and no ledger is made.
    if (end == 0) return summary;
  }
  summary.steps = end;
  summary.first_at = store::format_timestamp(steps.front().at);
  summary.last_at = store::format_timestamp(steps[end - 1].at);

  // Everything from here on, the ledger's start markers included, lives in the period's time.
  clock::ManualClock clock(steps.front().at);
  clock::ScopedClock scoped(clock);

  if (const auto parent = summary.db_path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      return tl::unexpected(
          Error::os(ec.value(), fmt::format("cannot create the folder {} of the ledger: {}",
                                            parent.string(), ec.message())));
    }
  }
  auto store = store::Store::open(summary.db_path.string());
  if (!store) {
    return tl::unexpected(store.error().with_context(
        fmt::format("cannot open the ledger {}", summary.db_path.string())));
  }

  if (auto done =
          replay_steps(*period, end, {*loaded, *stations, *store}, clock, summary, progress);
      !done)
    return tl::unexpected(done.error());

  auto maker = store->maker_summary();
  if (!maker) return tl::unexpected(maker.error().with_context("reading the maker summary"));
  summary.maker = *maker;
  auto results = store->results_summary();
  if (!results) return tl::unexpected(results.error().with_context("reading the results"));
  summary.results = std::move(*results);
  summary.elapsed = std::chrono::steady_clock::now() - started;
  return summary;
}

}  // namespace korrin::driver
