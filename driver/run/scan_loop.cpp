#include "run/scan_loop.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>

#include "feed/book_board.h"
#include "jobs/guard.h"
#include "jobs/scan.h"
#include "korrin/clock.h"
#include "korrin/log.h"
#include "record/recording_sources.h"
#include "run/exit_code.h"
#include "run/setup.h"
#include "run/stop.h"
#include "sources/books.h"
#include "sources/live_sources.h"

namespace korrin::driver {

namespace {

// Live sources whose scan-time books come from `board`, or from the books API when no feed
// is attached to it.
SourcesFactory board_sources(BookBoard& board) {
  return [&board](const DriverSettings& settings, const std::filesystem::path&) {
    auto sources = std::make_unique<LiveSources>(settings);
    std::unique_ptr<BookSource> fallback;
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

int scan_loop(Context& context, bool once, std::ostream& err) {
  const std::stop_token& stop = context.stop;
  // An interval of 0 runs cycles back to back, a second apart.
  const auto interval = context.config.scan_interval_min == 0
                            ? std::chrono::seconds(1)
                            : std::chrono::seconds(context.config.scan_interval_min * 60);
  while (!stop.stop_requested()) {
    const auto started = clock::mono_now();
    auto cycle = guarded("scan cycle", [&] { return scan_cycle(context); });
    const bool cut_short = !cycle && stop.stop_requested();
    finish_recorded_job(context, cut_short ? nullptr : "scan");
    if (cut_short) break;  // a cycle cut short writes nothing
    const auto report = scan_outcome(std::move(cycle));
    if (!report) {
      log::error("korrin::run", "job failed",
                 {{"job", "scan"}, {"reason", report.error().message}});
      if (once) {
        err << "korrin: scan failed: " << report.error().message << '\n';
        return exit_code(report.error());
      }
    } else {
      log::info("korrin::run", "job done",
                {{"job", "scan"}, {"summary", format_scan_report(*report)}});
      if (once) return exit_code(Outcome::Done);
    }
    sleep_for(stop, started + interval - clock::mono_now());
  }
  log::info("korrin::driver", "scan stopped");
  return exit_code(Outcome::Done);
}

int run_scan(const std::filesystem::path& config_path, bool once, std::ostream& err,
             const std::stop_token& stop, BookBoard* board, Recorder* recorder,
             const std::optional<std::string>& db, const LoadedConfiguration* loaded) {
  const SourcesFactory make_sources =
      recording_factory(board ? board_sources(*board) : make_live_sources, recorder);
  return with_context(config_path, make_sources, err,
                      [&](Context& context) {
                        if (board) context.turn = &board->turn();
                        context.stop = stop;
                        return scan_loop(context, once, err);
                      },
                      {db, LedgerUse::Writes, loaded});
}

}  // namespace korrin::driver
