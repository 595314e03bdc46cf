#pragma once
// A parameter sweep: every variant of a grid file replayed over the same period(s), which
// are read once and shared read-only; the variants run side by side on worker threads, each
// in its own simulated time and on its own ledger, and each gives one row of figures.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "jobs/sweep_grid.h"
#include "korrin/error.h"
#include "korrin/sweep.h"
#include "record/period.h"
#include "record/replay_sources.h"

namespace korrin::driver {

// A share of a grid's variants, the same on every machine: shard `index` of `count` (1 <=
// index <= count) holds the variants whose place in the grid's order (from 0) is index - 1
// modulo count.
struct Shard {
  std::size_t index = 1;
  std::size_t count = 1;

  bool operator==(const Shard&) const = default;
};

// Whether the variant at `place` in the grid's order belongs to `shard`.
bool in_shard(std::size_t place, const Shard& shard);

struct SweepPlan {
  std::filesystem::path grid_path;
  std::vector<std::filesystem::path> periods;  // period or recording folders, replayed in order
  unsigned jobs = 0;                           // worker threads; 0: one per core
  // When set, each variant's ledger is the file "<index>.db" there (index from 0 in the
  // grid's order); otherwise it is such a file in a folder of the sweep's own under the
  // system's temporary folder (TMPDIR), removed once its row is read, and the folder with
  // the sweep.
  std::optional<std::filesystem::path> ledgers_dir;
  // When set, the log lines of each variant go to the file "<index>.log" there (the folder
  // is made when missing; the file starts with a line naming the variant), at the program's
  // level; otherwise to the program's log output, each with the field variant=NAME.
  std::optional<std::filesystem::path> logs_dir = {};
};

// Where a sweep's wall time went.
struct SweepTimes {
  std::chrono::duration<double> parse{0.0};  // grid, configurations, stations, the period
  std::chrono::duration<double> run{0.0};    // the variants, all threads (wall time)
  // Summed over the variants (thread time, so more than `run` with several jobs):
  std::chrono::duration<double> replay{0.0};  // replaying the period
  std::chrono::duration<double> rows{0.0};    // reading the rows from the ledgers
};

struct SweepOutcome {
  std::vector<sweep::VariantResult> rows;  // in the grid's order
  std::vector<std::size_t> places;         // each row's place in the grid's order, from 0
  std::size_t variants = 0;                // in the grid, run or not
  SweepTimes times;
  // With the plan's logs_dir: the variants whose log file holds a warning or an error.
  std::size_t logs_with_problems = 0;
};

// Called once per finished variant, from the thread that ran it, one call at a time.
using SweepProgress =
    std::function<void(const sweep::VariantResult& row, std::size_t done, std::size_t total)>;

// Runs one variant over the first `end` steps of `period` on a new ledger at `db_path`
// (":memory:" or a file, which must not exist yet) under a clock of the calling thread
// alone, and reads its row. A replay that fails gives the row with `error` set.
sweep::VariantResult run_variant(const Period& period, std::size_t end, const VariantSetup& setup,
                                 const Stations& stations, const std::string& db_path,
                                 SweepTimes* times = nullptr);

// Reads the grid and every variant's configuration and station table, then the periods, and
// fails on any of them, and on a ledger folder that cannot be made, before a variant runs;
// then runs the variants (of `shard` alone when given) on `plan.jobs` threads.
// A variant whose replay fails has its row with the reason; the others complete.
[[nodiscard]] Result<SweepOutcome> run_sweep(const SweepPlan& plan,
                                             const SweepProgress& progress = {},
                                             const std::optional<Shard>& shard = std::nullopt);

}  // namespace korrin::driver
