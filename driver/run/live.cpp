#include "run/live.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "feed/book_board.h"
#include "jobs/scheduler.h"
#include "korrin/clock.h"
#include "korrin/log.h"
#include "record/recording_sources.h"
#include "run/exit_code.h"
#include "run/maker.h"
#include "run/scan_loop.h"
#include "run/scheduler.h"
#include "run/serve.h"
#include "run/setup.h"
#include "run/stop.h"
#include "sources/live_sources.h"
#include "web/dashboard_page.h"

namespace korrin::driver {
namespace {

constexpr const char* kTarget = "korrin::run";

// Runs `body` until `stop`, starting it again after kRestartDelay when it returns early or
// throws; the process goes on either way.
void keep_running(const char* job, const std::stop_token& stop, const std::function<void()>& body) {
  while (!stop.stop_requested()) {
    try {
      body();
    } catch (const std::exception& e) {
      log::error(kTarget, "job ended by an exception", {{"job", job}, {"reason", e.what()}});
    }
    if (stop.stop_requested()) break;
    log::warn(kTarget, "job ended; starting it again",
              {{"job", job}, {"in_s", std::to_string(kRestartDelay.count())}});
    sleep_for(stop, kRestartDelay);
  }
}

// One step of `job` over a fresh Context (its own ledger connection and sources); the
// scheduler logs it and an exception escaping it fails it, so the thread goes on.
JobStep run_fresh(const std::filesystem::path& config_path, const LoadedConfiguration& loaded,
                  JobKind job, Recorder* recorder, const std::optional<std::string>& db) {
  const SourcesFactory make_sources = recording_factory(make_live_sources, recorder);
  JobStep step;
  try {
    JobTotals totals;
    run_in_context(config_path, make_sources, std::cerr,
                   [&](Context& context) {
                     step = run_job_step(job, context, JobRules{}, totals);
                     return step.failure ? exit_code(*step.failure) : exit_code(Outcome::Done);
                   },
                   {db, LedgerUse::Writes, &loaded});
  } catch (const std::exception& e) {
    log::error(kTarget, "job ended by an exception",
               {{"job", job_name(job)}, {"reason", e.what()}});
  }
  return step;
}

// The order-book feed with maker quotes, on the books it lends to the scan through `board`.
void run_feed(const std::filesystem::path& config_path, const LoadedConfiguration& loaded,
              BookBoard& board, Recorder* recorder, const std::optional<std::string>& db,
              const std::stop_token& stop) {
  MakerPlan plan;
  plan.config_path = config_path;
  plan.board = &board;
  plan.recorder = recorder;
  plan.loaded = &loaded;
  if (db) plan.db_path = *db;
  const auto summary = run_maker(plan, stop);
  if (!summary) {
    log::error(kTarget, "job failed", {{"job", "maker"}, {"reason", summary.error().message}});
  } else {
    log::info(kTarget, "job done", {{"job", "maker"}, {"summary", format_maker_summary(*summary)}});
  }
}

// The dashboard's server until `stop`.
void run_serve(const std::filesystem::path& config_path, const LoadedConfiguration& loaded,
               const std::optional<std::string>& db, const std::stop_token& stop) {
  auto source = dashboard_source(config_path, loaded.config, loaded.settings, loaded.stations, db);
  if (!source) {
    log::error(kTarget, "job failed", {{"job", "serve"}, {"reason", source.error().message}});
    return;
  }
  serve_until(*source, loaded.settings.serve_host, static_cast<int>(loaded.settings.serve_port),
              stop);
}

}  // namespace

int run_live(const std::filesystem::path& config_path, const std::stop_token& stop,
             Recorder* recorder, const std::optional<std::string>& db) {
  // The ledger is made (or migrated) here, once, before any job opens it: SQLite does not wait
  // for a busy lock while a new file switches its journal mode, so jobs starting together on
  // a new ledger would fail to open it.
  // The configuration and the station table are read here once, and every job (and every
  // restart of one) runs on what was read.
  auto read = load_configuration_and_stations(config_path);
  if (!read) {
    std::cerr << "korrin: " << read.error().message << '\n';
    return exit_code(read.error());
  }
  const LoadedConfiguration& loaded = *read;
  const DriverSettings& settings = loaded.settings;
  const std::uint64_t scan_interval_min = loaded.config.scan_interval_min;
  {
    auto setup = load_run_setup(config_path, loaded, db);
    if (!setup) {
      std::cerr << "korrin: " << setup.error().message << '\n';
      return exit_code(setup.error());
    }
  }  // the ledger closes here

  // Scans, settlement and calibration take turns on one thread in due order, as a replay
  // runs them; the feed is a stream and the server answers requests, each on its own thread.
  // The feed lends its books to the scan, and the two take turns on them.
  BookBoard board;
  const auto fresh = [&](JobKind job) {
    return ScheduledJob{job,
                        [&, job] { return run_fresh(config_path, loaded, job, recorder, db); }};
  };
  const std::vector<ScheduledJob> others{fresh(JobKind::Settle), fresh(JobKind::Calibrate)};
  std::vector<std::jthread> jobs;
  jobs.emplace_back([&] {
    keep_running("scan", stop, [&] {
      run_scan(config_path, false, std::cerr, stop, &board, recorder, db, &loaded, others);
    });
  });
  if (settings.book_feed) {
    jobs.emplace_back([&] {
      keep_running("maker", stop,
                   [&] { run_feed(config_path, loaded, board, recorder, db, stop); });
    });
  } else {
    log::info(kTarget, "no book feed configured: no maker quotes");
  }
  if (settings.serve) {
    jobs.emplace_back(
        [&] { keep_running("serve", stop, [&] { run_serve(config_path, loaded, db, stop); }); });
  }
  log::info(kTarget, "running",
            {{"jobs", std::to_string(jobs.size() + others.size())},
             {"scan_interval_min", std::to_string(scan_interval_min)},
             {"settle_interval_min", std::to_string(settings.settle_interval_min)},
             {"calibrate_hour_utc", std::to_string(settings.calibrate_hour_utc)}});
  jobs.clear();  // joins: each job returns once `stop` is requested
  log::info(kTarget, "stopped");
  return exit_code(Outcome::Done);
}

}  // namespace korrin::driver
