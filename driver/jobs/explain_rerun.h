#pragma once
// Runs an order's cycle again from a recording: the recording is replayed into a scratch
// ledger up to the moment the order was booked, and the order the re-run books is set against
// the one in the ledger (explain::compare).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "korrin/error.h"
#include "korrin/explain.h"
#include "korrin/store.h"

namespace korrin::driver {

struct RerunReport {
  std::filesystem::path recording;
  // Whether the recording holds the step that decided: the scan of the order's cycle (for a
  // maker quote, the book message it was placed on). When it does not, `why` says so and
  // nothing else is set.
  bool covered = false;
  std::string why;
  std::string first_at, last_at;  // the timeline replayed, from its first line to the decision
  std::size_t steps = 0;
  std::string decided_at;             // the time of the step that decided in the recording
  std::vector<std::string> failures;  // jobs of the re-run that failed
  explain::Rerun result;
  // The checkpoint the re-run continued instead of replaying the steps up to it; what the
  // report says is the same either way.
  std::optional<std::filesystem::path> checkpoint;
};

// Re-runs the decision of order `id` of `which` in `ledger` from the recording at
// `recording` (a recording root or one day's folder), under the configuration at
// `config_path`, in a scratch ledger removed afterwards. With `checkpoints`, a folder of a
// replay's checkpoints (jobs/checkpoints.h; a missing one holds none), the re-run continues
// the latest one of this recording and configuration made before the order's cycle began,
// and replays from the first step when there is none. Fails when the order is not in the
// ledger or the recording cannot be read; a recording that does not reach the order's cycle
// is a report with `covered` false.
[[nodiscard]] Result<RerunReport> rerun_order(
    const std::filesystem::path& config_path, const std::filesystem::path& recording,
    store::Store& ledger, store::Ledger which, std::int64_t id,
    const std::optional<std::filesystem::path>& checkpoints = std::nullopt);

}  // namespace korrin::driver
