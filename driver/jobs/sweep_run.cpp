#include "jobs/sweep_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "jobs/replay.h"
#include "korrin/clock.h"
#include "korrin/log.h"
#include "korrin/store.h"
#include "log/logging.h"
#include "sources/files.h"

namespace korrin::driver {
namespace {

using Seconds = std::chrono::duration<double>;

Seconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::steady_clock::now() - start;
}

// Keeps the variant in the row, so a failure can still be matched to its name and settings; the
// figures stay at their defaults.
sweep::VariantResult failed(const sweep::Variant& variant, const Error& error) {
  sweep::VariantResult row;
  row.variant = variant;
  row.error = error.message;
  return row;
}

// The station table of each variant, each file read once and shared.
Result<std::vector<const Stations*>> stations_of(const Grid& grid,
                                                 const std::vector<VariantSetup>& setups,
                                                 std::map<std::filesystem::path, Stations>& read) {
  std::vector<const Stations*> out;
  for (const VariantSetup& setup : setups) {
    // The path is resolved before the lookup, so variants that name the same table share one
    // entry.
    const auto path = resolve_from_config(grid.base_path, setup.configuration.config.stations_path);
    auto it = read.find(path);
    if (it == read.end()) {
      auto stations = Stations::load(path);
      if (!stations) {
        return tl::unexpected(
            stations.error().with_context(fmt::format("variant '{}'", setup.variant.name)));
      }
      it = read.emplace(path, std::move(*stations)).first;
    }
    // A std::map does not move its elements when it grows, so the pointers taken here stay valid
    // through later insertions. They live as long as the caller's `read` map.
    out.push_back(&it->second);
  }
  return out;
}

// A folder of one sweep's own under the system's temporary folder (TMPDIR), removed with what
// it holds when it goes.
class ScratchFolder {
 public:
  static Result<std::unique_ptr<ScratchFolder>> make() {
    std::error_code ec;
    const auto temp = std::filesystem::temp_directory_path(ec);
    if (ec) {
      return tl::unexpected(Error::os(
          ec.value(), fmt::format("no temporary folder for the variants' ledgers: {} (set TMPDIR "
                                  "to a writable folder, or keep them with --keep-ledgers)",
                                  ec.message())));
    }
    std::string name = (temp / "korrin-sweep-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) {
      const int error = errno;
      return tl::unexpected(Error::os(
          error, fmt::format("cannot create a folder for the variants' ledgers in {}: {} (set "
                             "TMPDIR to a writable folder, or keep them with --keep-ledgers)",
                             temp.string(), std::strerror(error))));
    }
    return std::make_unique<ScratchFolder>(name);
  }
  // Takes the folder at `path`, made already.
  explicit ScratchFolder(std::filesystem::path path) : path_(std::move(path)) {}
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Where the variants' ledgers go: the plan's folder, where they stay, or a scratch folder,
// where each goes once its row is read. Not in memory: a ledger grows with the period (one
// variant over 90 days of 40 events writes 1.1 GB), and a sweep holds one per thread.
struct Ledgers {
  std::filesystem::path dir;
  std::unique_ptr<ScratchFolder> scratch;  // set when the ledgers are not kept

  std::string path(std::size_t index) const { return (dir / fmt::format("{}.db", index)).string(); }
  // Removes the scratch ledger `index` with the files SQLite keeps beside it.
  void done(std::size_t index) const {
    if (!scratch) return;
    const std::string db = path(index);
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
      std::filesystem::remove(db + suffix, ignored);
  }
};

// The plan's ledger folder, made when missing; fails when a ledger of the sweep exists
// already: each variant starts on an empty ledger. Only the ledgers of `places` count: the
// shards of a sweep may share one folder. Without one, a scratch folder.
Result<Ledgers> prepare_ledgers(const SweepPlan& plan, const std::vector<std::size_t>& places) {
  Ledgers ledgers;
  if (!plan.ledgers_dir) {
    auto scratch = ScratchFolder::make();
    if (!scratch) return tl::unexpected(scratch.error());
    ledgers.dir = (*scratch)->path();
    ledgers.scratch = std::move(*scratch);
    return ledgers;
  }
  ledgers.dir = *plan.ledgers_dir;
  std::error_code ec;
  std::filesystem::create_directories(ledgers.dir, ec);
  if (ec) {
    return tl::unexpected(Error::os(ec.value(), fmt::format("cannot create the folder {}: {}",
                                                            ledgers.dir.string(), ec.message())));
  }
  for (const std::size_t i : places) {
    const std::filesystem::path path = ledgers.path(i);
    if (std::filesystem::exists(path, ec)) {
      return fail(ErrorKind::InvalidInput,
                  fmt::format("the ledger {} exists already; a sweep writes new ledgers only",
                              path.string()));
    }
  }
  return ledgers;
}

Result<void> prepare_logs(const SweepPlan& plan) {
  if (!plan.logs_dir) return {};
  std::error_code ec;
  std::filesystem::create_directories(*plan.logs_dir, ec);
  if (ec) {
    return tl::unexpected(Error::os(
        ec.value(),
        fmt::format("cannot create the folder {}: {}", plan.logs_dir->string(), ec.message())));
  }
  return {};
}

// The variant's lines with the field variant=NAME, to the program's output: the variants
// run side by side, and their lines would mix there.
log::Sink tagged(const std::string& name) {
  return [name](const log::Event& event) {
    log::Event out = event;
    const bool named = std::any_of(out.fields.begin(), out.fields.end(),
                                   [](const log::Field& f) { return f.name == "variant"; });
    if (!named) out.fields.push_back({"variant", name});
    log::emit_to_process_sink(std::move(out));
  };
}

// Runs the variant at `place` on the ledger at `db_path` with its log lines where the plan
// sends them; counts in `problems` a log file that holds a warning or an error.
sweep::VariantResult run_logged(const SweepPlan& plan, std::size_t place, const Period& period,
                                std::size_t end, const VariantSetup& setup,
                                const Stations& stations, const std::string& db_path,
                                SweepTimes& times, std::size_t& problems) {
  if (!plan.logs_dir) {
    log::ScopedThreadSink route(tagged(setup.variant.name));
    return run_variant(period, end, setup, stations, db_path, &times);
  }
  const auto path = *plan.logs_dir / fmt::format("{}.log", place);
  auto file = ThreadLogFile::open(
      path, {log::Level::Info,
             "korrin::driver",
             "sweep variant",
             {{"index", std::to_string(place)}, {"variant", setup.variant.name}}});
  if (!file) return failed(setup.variant, file.error());
  auto row = run_variant(period, end, setup, stations, db_path, &times);
  if ((*file)->problems() > 0) ++problems;
  return row;
}

// At each new simulated day, the memory the allocator holds free goes back to the system.
// The days are parsed on the replays' threads, each into its arena among the variants'
// long-lived state; what a day leaves free when it is dropped is scattered there, and held
// on it is most of a sweep's memory (four variants over 90 days of 40 events on four
// threads: a peak of 2.8 GiB without this, 1.1 GiB with it, for 3% more time). Not under
// AddressSanitizer, whose allocator replaces glibc's: glibc's trim of arenas it never set up
// reads a null pointer.
#if defined(__SANITIZE_ADDRESS__)
#define KORRIN_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORRIN_UNDER_ASAN 1
#endif
#endif
ReplayProgress day_by_day() {
#if defined(__GLIBC__) && !defined(KORRIN_UNDER_ASAN)
  return
      [day = std::optional<date::sys_days>()](const Step& step, std::size_t, std::size_t) mutable {
        const auto today = date::floor<date::days>(step.at);
        if (day == today) return;
        day = today;
        ::malloc_trim(0);
      };
#else
  return {};
#endif
}

}  // namespace

// With 4 shards, place 5 gives 5 % 4 = 1, which is shard 2's index less one. Testing the count
// first keeps a zero count out of the modulo; such a shard holds nothing.
bool in_shard(std::size_t place, const Shard& shard) {
  return shard.count > 0 && place % shard.count == shard.index - 1;
}

sweep::VariantResult run_variant(const Period& period, std::size_t end, const VariantSetup& setup,
                                 const Stations& stations, const std::string& db_path,
                                 SweepTimes* times) {
  const auto started = std::chrono::steady_clock::now();
  // The ledger's start markers are stamped in the period's time too.
  clock::ManualClock clock(period.at(0));
  clock::ScopedThreadClock scoped(clock);
  auto store = store::Store::open(db_path);
  if (!store) {
    return failed(setup.variant,
                  store.error().with_context(fmt::format("cannot open the ledger {}", db_path)));
  }
  if (auto cached = store->set_page_cache(kReplayPageCacheMib); !cached)
    return failed(setup.variant, cached.error());
  ReplaySummary summary;
  if (auto done = replay_steps(period, end, {setup.configuration, stations, *store}, clock, summary,
                               day_by_day());
      !done) {
    return failed(setup.variant, done.error());
  }
  if (!summary.failures.empty()) {
    log::warn("korrin::driver", "sweep variant had failed jobs",
              {{"variant", setup.variant.name},
               {"failed", std::to_string(summary.failures.size())},
               {"first", summary.failures.front()}});
  }
  const auto replayed = std::chrono::steady_clock::now();
  auto row = store->sweep_figures();
  if (!row) return failed(setup.variant, row.error().with_context("reading the variant's row"));
  row->variant = setup.variant;
  sweep::complete(*row);
  if (times != nullptr) {
    times->replay += replayed - started;
    times->rows += since(replayed);
  }
  return std::move(*row);
}

namespace {

// The variants one sweep runs, read once and shared by its threads: each variant's setup
// and stations (by the variant's place in the grid), the period they replay and where their
// ledgers go.
struct SweepWork {
  const std::vector<VariantSetup>& setups;
  const std::vector<const Stations*>& stations;
  const Period& period;
  const Ledgers& ledgers;
};

// Runs the variants at `outcome.places` on `jobs` threads (the calling one among them),
// each taking the next variant not yet taken, into `outcome`'s rows, times and problems.
void run_places(const SweepPlan& plan, const SweepWork& work, unsigned jobs,
                const SweepProgress& progress, SweepOutcome& outcome) {
  const std::size_t total = outcome.places.size();
  const std::size_t end = work.period.size();
  std::atomic<std::size_t> next{0};
  std::mutex mutex;  // guards `done`, the times, the problems and the progress calls
  std::size_t done = 0;
  const auto run = [&] {
    for (std::size_t i = next++; i < total; i = next++) {
      const std::size_t place = outcome.places[i];
      SweepTimes times;
      std::size_t problems = 0;
      sweep::VariantResult row =
          run_logged(plan, place, work.period, end, work.setups[place], *work.stations[place],
                     work.ledgers.path(place), times, problems);
      work.ledgers.done(place);
      std::lock_guard lock(mutex);
      outcome.logs_with_problems += problems;
      outcome.times.replay += times.replay;
      outcome.times.rows += times.rows;
      outcome.rows[i] = std::move(row);
      ++done;
      if (progress) progress(outcome.rows[i], done, total);
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 1; t < jobs; ++t) threads.emplace_back(run);
  run();
  for (auto& thread : threads) thread.join();
}

void log_sweep_done(const SweepOutcome& outcome, unsigned jobs) {
  log::info("korrin::driver", "sweep done",
            {{"variants", std::to_string(outcome.places.size())},
             {"jobs", std::to_string(jobs)},
             {"parse_s", fmt::format("{:.3f}", outcome.times.parse.count())},
             {"run_s", fmt::format("{:.3f}", outcome.times.run.count())},
             {"replay_s", fmt::format("{:.3f}", outcome.times.replay.count())},
             {"rows_s", fmt::format("{:.3f}", outcome.times.rows.count())}});
}

}  // namespace

Result<SweepOutcome> run_sweep(const SweepPlan& plan, const SweepProgress& progress,
                               const std::optional<Shard>& shard) {
  const auto started = std::chrono::steady_clock::now();
  SweepOutcome outcome;
  auto grid = read_grid(plan.grid_path);
  if (!grid) return tl::unexpected(grid.error());
  auto setups = configure_variants(*grid);
  if (!setups) {
    return tl::unexpected(
        setups.error().with_context(fmt::format("grid file {}", plan.grid_path.string())));
  }
  std::map<std::filesystem::path, Stations> read_stations;
  auto stations = stations_of(*grid, *setups, read_stations);
  if (!stations) return tl::unexpected(stations.error());
  if (plan.periods.empty()) return fail(ErrorKind::InvalidInput, "no period to replay");
  auto period = Period::open(plan.periods);
  if (!period) return tl::unexpected(period.error());
  outcome.variants = setups->size();
  for (std::size_t i = 0; i < setups->size(); ++i) {
    if (!shard || in_shard(i, *shard)) outcome.places.push_back(i);
  }
  auto ledgers = prepare_ledgers(plan, outcome.places);
  if (!ledgers) return tl::unexpected(ledgers.error());
  if (auto ready = prepare_logs(plan); !ready) return tl::unexpected(ready.error());
  outcome.times.parse = since(started);
  log::info("korrin::driver", "sweep loaded",
            {{"variants", std::to_string(outcome.places.size())},
             {"steps", std::to_string(period->size())},
             {"seconds", fmt::format("{:.3f}", outcome.times.parse.count())}});

  const std::size_t total = outcome.places.size();
  outcome.rows.resize(total);
  unsigned jobs = plan.jobs != 0 ? plan.jobs : std::max(1u, std::thread::hardware_concurrency());
  jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, total));
  // The threads replay the same days at about the same time: the days last read stay held,
  // so that the threads just behind share them.
  period->keep(jobs);
  const auto ran = std::chrono::steady_clock::now();
  run_places(plan, {*setups, *stations, *period, *ledgers}, jobs, progress, outcome);
  outcome.times.run = since(ran);
  log_sweep_done(outcome, jobs);
  return outcome;
}

}  // namespace korrin::driver
