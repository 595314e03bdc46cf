#pragma once
// Checkpoints of a replay: at the start of each simulated UTC day it runs, a copy of its
// ledger as it stands (DIR/YYYY-MM-DD.db, the day's first step not yet run), holding the
// replay's mark up to the day before and what identifies the run that made it. A later
// replay of the same period under the same settings starts from the latest usable one, as
// --resume continues a ledger, instead of from the first step (`korrin explain
// --recording`, which needs the state just before one order).

#include <date/date.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "feed/feed.h"
#include "jobs/replay.h"
#include "korrin/clock.h"
#include "korrin/error.h"
#include "korrin/store.h"
#include "record/period.h"
#include "record/replay_sources.h"

namespace korrin::driver {

// The bot_meta rows a checkpoint adds to the replay's mark: the digest of the settings it
// was made under (settings_digest), the jobs of its replay that failed up to its mark (a
// JSON array of texts; absent when the replay did not see every step from the first: a
// resumed one) and what following the steps up to the mark rebuilds (follow_state).
inline constexpr char kCheckpointSettingsKey[] = "checkpoint_settings";
inline constexpr char kCheckpointFailuresKey[] = "checkpoint_failures";
inline constexpr char kCheckpointStateKey[] = "checkpoint_state";

// What following a period's steps rebuilds besides the ledger, as a JSON object: the data
// steps whose data `sources` serve (ReplaySources::made_by) and the state of `feed`
// (Feed::state). A replay given it (ReplayPlace::state) continues as after following them.
nlohmann::json follow_state(const ReplaySources& sources, const Feed& feed);
// Applies `state` (of follow_state, for `period`) to new sources and feed: the data steps
// read again, the feed's state restored. Fails naming a line or file that cannot be read,
// or a state that is not of this form.
[[nodiscard]] Result<void> restore_follow_state(const nlohmann::json& state, const Period& period,
                                                ReplaySources& sources, Feed& feed);

// The digest of what a replay decides by besides its period: the lower-case hex SHA-256 over
// the program's version and the SHA-256 of the bytes of the configuration file and of the
// station table. Fails naming a file that cannot be read.
[[nodiscard]] Result<std::string> settings_digest(const std::filesystem::path& config_path,
                                                  const std::filesystem::path& stations_path);

// One checkpoint: its file, the mark of the replay it holds (up to the last step before its
// day), the failures of that replay's jobs up to it (absent when not known) and what
// following its steps rebuilt (follow_state; absent when not kept or not read).
struct Checkpoint {
  std::filesystem::path file;
  ReplayMark mark;
  std::optional<std::vector<std::string>> failures;
  std::optional<nlohmann::json> state;
};

// The file of the checkpoint of `day` in the folder `dir`: DIR/YYYY-MM-DD.db.
std::filesystem::path checkpoint_file(const std::filesystem::path& dir, date::year_month_day day);

// Writes `checkpoint` from the ledger `store` under `digest`: a copy of the ledger
// (Store::copy_to) with the checkpoint's mark and rows, made under a temporary name in the
// same folder (created when missing) and renamed over any older file of that name once
// whole, so that a reader never meets half a checkpoint. Fails naming the file; nothing is
// left then. REQUIRES: no write scope is open on `store`.
[[nodiscard]] Result<void> write_checkpoint(store::Store& store, const Checkpoint& checkpoint,
                                            std::string_view digest);

// The hook of a replay (ReplayPlace::day_start) that writes a checkpoint into `dir` at the
// start of each day: the replay's mark `mark` (its period fields) up to the step before,
// the state it is given, and `summary`'s failures when `failures_known` (the replay ran
// from the first step). REQUIRES: every argument outlives the hook.
ReplayDayStart checkpoint_writer(const std::filesystem::path& dir, std::string digest,
                                 const Period& period, const ReplayMark& mark, store::Store& store,
                                 const ReplaySummary& summary, bool failures_known);

// What following the steps up to the checkpoint at `file` rebuilt (its follow_state row);
// absent when it keeps none. Fails when the file or the row cannot be read.
[[nodiscard]] Result<std::optional<nlohmann::json>> checkpoint_state(
    const std::filesystem::path& file);

// The checkpoints in `dir` made under `digest` that know their replay's failures and whose
// mark lies at or before `before`, the latest mark first. A file that is not a readable
// checkpoint is left out with a warning in the log; a missing folder holds none. Whether a
// mark is of a given period is for the replay to check (ReplayPlan::start_from).
[[nodiscard]] Result<std::vector<Checkpoint>> usable_checkpoints(const std::filesystem::path& dir,
                                                                 std::string_view digest,
                                                                 clock::WallTime before);

}  // namespace korrin::driver
