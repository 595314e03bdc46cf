/*
 * Runs the scan job, once or on the live schedule beside jobs the caller brings. `run_scan`
 * chooses the sources, then has `run_in_context` build the context and call `scan_loop` with it.
 * Both modes go through the same scan step and one set of totals; they differ in who handles a
 * failure, `scan_loop` itself or the scheduler.
 */
#include "run/scan_loop.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>

#include "feed/book_board.h"
#include "jobs/scheduler.h"
#include "korrin/clock.h"
#include "korrin/log.h"
#include "record/recording_sources.h"
#include "run/exit_code.h"
#include "run/scheduler.h"
#include "run/setup.h"
#include "run/stop.h"
#include "sources/books.h"
#include "sources/live_sources.h"

namespace korrin::driver {

namespace {

// Live sources whose scan-time books come from `board`, or from the books API when no feed
// is attached to it.
SourcesFactory board_sources(BookBoard& board) {
  // The factory holds the board by reference, so the board must outlive it.
  return [&board](const DriverSettings& settings, const std::filesystem::path&) {
    auto sources = std::make_unique<LiveSources>(settings);
    std::unique_ptr<BookSource> fallback;
    // Without `books_api` the fallback stays null, and the board is the sole source of books
    // given.
    if (settings.books_api) {
      fallback = std::make_unique<RestBookSource>(*settings.books_api,
                                                  static_cast<std::size_t>(settings.books_batch),
                                                  fetch_options(settings));
    }
    sources->set_book_source(std::make_unique<BoardBookSource>(board, std::move(fallback)));
    return std::unique_ptr<Sources>(std::move(sources));
  };
}

}  // namespace

int scan_loop(Context& context, bool once, std::ostream& err,
              const std::vector<ScheduledJob>& others) {
  JobTotals totals;
  // Refers to this call's `context` and `totals`, so no copy may run after `scan_loop` returns.
  const auto scan = [&] { return run_job_step(JobKind::Scan, context, JobRules{}, totals); };
  if (once) {
    const JobStep step = scan();
    if (step.failure) {
      err << "korrin: scan failed: " << step.failure->message << '\n';
      return exit_code(*step.failure);
    }
    // A single scan cut short is no failure: it falls through to the log line and still returns
    // the code of `Done`.
    if (!step.cut_short) return exit_code(Outcome::Done);
  } else {
    // `others` run in this branch only; with `once` they are ignored.
    std::vector<ScheduledJob> jobs{{JobKind::Scan, scan}};
    jobs.insert(jobs.end(), others.begin(), others.end());
    run_schedule(live_schedule(context.config, context.settings), jobs, context.stop);
  }
  log::info("korrin::driver", "scan stopped");
  return exit_code(Outcome::Done);
}

int run_scan(const std::filesystem::path& config_path, bool once, std::ostream& err,
             const std::stop_token& stop, BookBoard* board, Recorder* recorder,
             const std::optional<std::string>& db, const LoadedConfiguration* loaded,
             const std::vector<ScheduledJob>& others) {
  const SourcesFactory make_sources =
      recording_factory(board ? board_sources(*board) : make_live_sources, recorder);
  return run_in_context(config_path, make_sources, err,
                        [&](Context& context) {
                          // This is the mutex the maker feed holds while applying messages to the
                          // books it lends; it is set before the first scan starts.
                          if (board) context.turn = &board->turn();
                          context.stop = stop;
                          return scan_loop(context, once, err, others);
                        },
                        {db, LedgerUse::Writes, loaded});
}

}  // namespace korrin::driver
