#pragma once
// The replay of a recorded period (record/replay_sources.h) through the scan, the maker
// feed, settlement and calibration in simulated time (`korrin replay DIR`), and what it
// leaves in its ledger.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "feed/feed.h"
#include "feed/feed_reader.h"
#include "jobs/calibrate.h"
#include "jobs/context.h"
#include "jobs/scan.h"
#include "jobs/scheduler.h"
#include "jobs/settle.h"
#include "korrin/error.h"
#include "korrin/store.h"
#include "record/period.h"
#include "record/replay_sources.h"
#include "sources/settings.h"
#include "sources/stations.h"

namespace korrin::driver {

struct ReplayPlan {
  std::filesystem::path config_path;
  std::filesystem::path period_dir;
  std::optional<std::filesystem::path> db_path;  // default: db_path of the configuration
  // A recording's days to replay (inclusive); every day when absent.
  std::optional<date::year_month_day> from = {}, to = {};
  // Steps after this time are not run: the replay stops at the state the ledger had then.
  std::optional<clock::WallTime> until = {};
  // Continue the replay of the same period that the ledger holds, after its last replayed
  // step. Without it a ledger that holds rows is refused.
  bool resume = false;
  // Leave a checkpoint (jobs/checkpoints.h) in this folder at the start of each simulated day
  // the replay runs.
  std::optional<std::filesystem::path> checkpoints = {};
  // Ledgers to continue instead of starting at the first step, the preferred first
  // (checkpoints): the first that holds the mark of a replay of this period, as --resume
  // checks it, is copied to the plan's ledger and continued; with none such the replay
  // starts at the first step. REQUIRES: the plan's ledger holds nothing.
  std::vector<std::filesystem::path> start_from = {};
};

// What a replay keeps in its ledger about itself, so that a later replay into the ledger
// continues it or refuses: the period replayed (bot_meta "replay_period") and the last step
// whose writes the ledger holds (bot_meta "replay_step"), both JSON objects.
struct ReplayMark {
  // A timeline file read: its name (relative to the folder, '/' between parts), the SHA-256
  // of its bytes and how many there were (absent in marks of replays that did not say).
  struct Timeline {
    std::string file;
    std::string sha256;
    std::optional<std::uint64_t> bytes;

    bool operator==(const Timeline&) const = default;
  };
  // The period: its folder (absolute), each timeline file read, in order, the time of its
  // first step and its step count.
  std::string period;
  std::vector<Timeline> timelines;
  std::string first_at;
  std::size_t steps = 0;
  // The last step replayed into the ledger: its index (from 0) and time.
  std::size_t last_step = 0;
  std::string last_at;

  bool operator==(const ReplayMark&) const = default;
};

// The page cache of a replay's ledger (Store::set_page_cache): 32 MiB take the month's
// replay's reads of its own ledger from 6.7 to 2.8 s of system time; more gain little.
inline constexpr std::size_t kReplayPageCacheMib = 32;

inline constexpr char kReplayPeriodKey[] = "replay_period";
inline constexpr char kReplayStepKey[] = "replay_step";

// The two bot_meta values of `mark`, and the mark they make; reading fails naming the key
// whose value is not such an object.
std::string replay_period_text(const ReplayMark& mark);
std::string replay_step_text(const ReplayMark& mark);
[[nodiscard]] Result<ReplayMark> parse_replay_mark(std::string_view period_text,
                                                   std::string_view step_text);

// What a replay did and the ledger it left; its jobs' counts, failures and report totals are
// the scheduler's (JobTotals).
struct ReplaySummary : JobTotals {
  std::filesystem::path db_path;
  std::size_t steps = 0;          // steps run
  std::string first_at, last_at;  // timestamp texts of the first and last step run
  bool stopped_early = false;     // steps after the plan's `until` were left
  // Resumed: the steps skipped, whose writes the ledger held already, and the time of the
  // last of them.
  std::size_t skipped = 0;
  std::string skipped_to;
  std::optional<std::filesystem::path> started_from;  // the ledger of the plan's start_from
  std::vector<std::string> notes;  // what the timeline left out (a line cut short)

  FeedCounts feed;
  FeedReadCounts reader;  // of the recorded market-channel frames

  // Read from the ledger at the end.
  store::MakerSummary maker;
  std::optional<store::ResultsSummary> results;
  std::chrono::duration<double> elapsed{0.0};  // wall time of the run
};

// Called after each step with the step, its index and the step count.
using ReplayProgress = std::function<void(const Step& step, std::size_t index, std::size_t total)>;

// What the jobs of a replay run with: the configuration, the station table and the ledger.
struct ReplayJobs {
  const Configuration& configuration;
  const Stations& stations;
  store::Store& store;
};

// Called at the start of a simulated day of a replay (ReplayPlace::day_start).
using ReplayDayStart = std::function<Result<void>(std::size_t first, const nlohmann::json& state)>;

// Where a replay starts in its ledger. Steps before `begin` ran into the ledger before: they
// are followed (their data served, their book messages kept by the feed, nothing written, no
// job run) so that the steps from `begin` on run as they would have without a break. With
// `mark`, each step that writes commits its writes together with the mark of the step
// (ReplayMark, whose period fields the caller fills; the first mark written also writes
// them, as a resumed period may have grown since), so that a replay stopped at any moment
// continues from the last step whose writes the ledger holds.
// `day_start`, when set, is called at the start of each simulated UTC day after `begin`, once
// the steps before it are committed and before its first step runs, with that step and what
// following the steps before it rebuilds (follow_state, jobs/checkpoints.h); its failure
// ends the replay.
// `state`, when set, is such a state of the steps before `begin`: it is restored, and those
// steps are neither read nor followed (a checkpoint's start). It is left unused unless
// `begin` is the first step of a stretch.
struct ReplayPlace {
  std::size_t begin = 0;
  ReplayMark* mark = nullptr;
  ReplayDayStart day_start = {};
  const nlohmann::json* state = nullptr;
};

// Runs the first `end` steps of `period` through the jobs over `jobs.store`, setting `clock`
// to each step's time; the caller installs the clock (for the process or the thread) and
// opened the ledger under it. Records what the jobs did in `summary` (not the ledger's
// summaries). Fails on a data step whose file could not be read (naming it and the line)
// and on a ledger error of a step's write scope or mark; a job that fails is recorded in
// the summary and the run goes on.
// The ledger's writes go in one transaction per stretch of the period (a simulated day, or
// a part of a day whose files are large).
// REQUIRES: place.begin <= end <= period.size().
[[nodiscard]] Result<void> replay_steps(const Period& period, std::size_t end,
                                        const ReplayJobs& jobs, clock::ManualClock& clock,
                                        ReplaySummary& summary, const ReplayProgress& progress = {},
                                        ReplayPlace place = {});

// Runs the period of `plan` under a manual clock set to each step's time, on the ledger at
// the plan's database (created, with its folder, when missing), keeping the replay's mark in
// it. Fails on a configuration, station table, period or data file that cannot be read
// (naming it) and when the ledger cannot be opened; a job that fails is recorded in the
// summary and the replay goes on. A ledger that holds rows is refused (InvalidInput, naming
// it, what it holds and the ways on) unless the plan resumes the replay of the same period
// that the ledger holds: its steps up to the ledger's last one are then skipped. A resumed
// replay of a ledger written otherwise, or of another period, is refused saying so.
[[nodiscard]] Result<ReplaySummary> run_replay(const ReplayPlan& plan,
                                               const ReplayProgress& progress = {});

}  // namespace korrin::driver
