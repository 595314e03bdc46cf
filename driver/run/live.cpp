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
#include "jobs/calibrate.h"
#include "jobs/guard.h"
#include "jobs/settle.h"
#include "korrin/clock.h"
#include "korrin/log.h"
#include "record/recording_sources.h"
#include "run/exit_code.h"
#include "run/maker.h"
#include "run/scan_loop.h"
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

// Runs `job` over a fresh Context (its own ledger connection and sources), logging its
// summary or its failure (an exception escaping it included: the job's thread goes on).
void run_once(const std::filesystem::path& config_path, const LoadedConfiguration& loaded,
              const char* name, const Job& job, Recorder* recorder,
              const std::optional<std::string>& db) {
  const SourcesFactory make_sources = recording_factory(make_live_sources, recorder);
  try {
    with_context(
        config_path, make_sources, std::cerr,
        [&](Context& context) {
          // Caught here, so that its lines are recorded as those of a job that failed.
          const auto summary = guarded(name, [&] { return job(context); });
          finish_recorded_job(context, name);
          if (!summary) {
            log::error(kTarget, "job failed", {{"job", name}, {"reason", summary.error().message}});
            return exit_code(summary.error());
          }
          log::info(kTarget, "job done", {{"job", name}, {"summary", *summary}});
          return exit_code(Outcome::Done);
        },
        {db, LedgerUse::Writes, &loaded});
  } catch (const std::exception& e) {
    log::error(kTarget, "job ended by an exception", {{"job", name}, {"reason", e.what()}});
  }
}

// The time from now until the next `hour`:00 UTC (a whole day when it is that time now).
std::chrono::steady_clock::duration until_hour_utc(std::int64_t hour) {
  const clock::WallTime now = clock::utc_now();
  const auto day = std::chrono::floor<std::chrono::days>(now);
  auto next = day + std::chrono::hours(hour);
  if (next <= now) next += std::chrono::days(1);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(next - now);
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
  const auto settle_every = std::chrono::minutes(settings.settle_interval_min);

  // The feed lends its books to the scan, and the two take turns on them.
  BookBoard board;
  std::vector<std::jthread> jobs;
  jobs.emplace_back([&] {
    keep_running("scan", stop, [&] {
      run_scan(config_path, false, std::cerr, stop, &board, recorder, db, &loaded);
    });
  });
  if (settings.book_feed) {
    jobs.emplace_back([&] {
      keep_running("maker", stop, [&] {
        MakerPlan plan;
        plan.config_path = config_path;
        plan.board = &board;
        plan.recorder = recorder;
        plan.loaded = &loaded;
        if (db) plan.db_path = *db;
        const auto summary = run_maker(plan, stop);
        if (!summary) {
          log::error(kTarget, "job failed",
                     {{"job", "maker"}, {"reason", summary.error().message}});
        } else {
          log::info(kTarget, "job done",
                    {{"job", "maker"}, {"summary", format_maker_summary(*summary)}});
        }
      });
    });
  } else {
    log::info(kTarget, "no book feed configured: no maker quotes");
  }
  jobs.emplace_back([&] {
    const Job settle = [](Context& c) { return settle_open(c).transform(format_settle_report); };
    do {
      run_once(config_path, loaded, "settle", settle, recorder, db);
    } while (sleep_for(stop, settle_every));
  });
  jobs.emplace_back([&] {
    const Job job = [](Context& c) { return calibrate(c).transform(format_calibrate_report); };
    while (sleep_for(stop, until_hour_utc(settings.calibrate_hour_utc))) {
      run_once(config_path, loaded, "calibrate", job, recorder, db);
    }
  });
  if (settings.serve) {
    jobs.emplace_back([&] {
      keep_running("serve", stop, [&] {
        auto source =
            dashboard_source(config_path, loaded.config, loaded.settings, loaded.stations, db);
        if (!source) {
          log::error(kTarget, "job failed", {{"job", "serve"}, {"reason", source.error().message}});
          return;
        }
        serve_until(*source, settings.serve_host, static_cast<int>(settings.serve_port), stop);
      });
    });
  }
  log::info(kTarget, "running",
            {{"jobs", std::to_string(jobs.size())},
             {"scan_interval_min", std::to_string(scan_interval_min)},
             {"settle_interval_min", std::to_string(settings.settle_interval_min)},
             {"calibrate_hour_utc", std::to_string(settings.calibrate_hour_utc)}});
  jobs.clear();  // joins: each job returns once `stop` is requested
  log::info(kTarget, "stopped");
  return exit_code(Outcome::Done);
}

}  // namespace korrin::driver
