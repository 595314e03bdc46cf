#pragma once
// One scan cycle: the listing's events priced (jobs/analyze.h), paper orders booked, the
// trend strategies and the early exits.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "jobs/context.h"
#include "korrin/error.h"
#include "korrin/paper.h"

namespace korrin::driver {

// Why a scan left a weather event of the listing unpriced, in the order the scan asks: the
// first that applies is the event's reason.
enum class SkipReason {
  Closed,             // "closed": the event no longer trades
  CityFilter,         // "city filter": cities / cities_blacklist leave it out
  Liquidity,          // "liquidity": below min_liquidity
  NoStation,          // "no station": the event names no resolution station
  UnknownStation,     // "station not in table": the station table lacks it
  NoTimeZone,         // "station without time zone"
  SameDay,            // "same day": skip_same_day, and it is the target day at the station
  NoForecast,         // "no forecast": the forecast service could not be had
  Unreadable,         // "unreadable": the forecast service's answer cannot be read
  ModelMissing,       // "required model missing": the answer lacks one of `models`
  NoPriceableBucket,  // "no priceable bucket": no bucket label reads, or no members to price
};
inline constexpr std::size_t kSkipReasons = 11;

// The reason as logged and summed up ("same day").
const char* as_str(SkipReason reason);
// Whether the reason is a failure of the forecast source rather than a choice or a fact of
// the event.
bool is_source_failure(SkipReason reason);

// Skipped events counted by reason, indexed by the enumerator's value.
using SkipCounts = std::array<std::uint64_t, kSkipReasons>;

// One scan cycle: listing -> events -> forecasts -> probabilities -> snapshots -> paper
// orders, then the alternative strategies and early exits.
struct ScanReport {
  std::uint64_t events_listed = 0;
  std::uint64_t events_priced = 0;
  std::uint64_t events_skipped = 0;      // refused by a filter, or no usable forecast
  SkipCounts skips = {};                 // events_skipped by reason
  std::uint64_t entries_unreadable = 0;  // listing entries that could not be read as events
  std::uint64_t snapshots = 0;
  paper::Funnel funnel;              // as written to paper_cycles
  std::uint64_t shadow_entries = 0;  // "shadow_c"
  std::uint64_t shadow_exits = 0;
  std::uint64_t experiment_entries = 0;  // "shadow_c4"
  std::uint64_t experiment_exits = 0;
  std::uint64_t trend_entries = 0;  // main strategy, when enable_trend_entries is set
  std::uint64_t early_exits = 0;    // positions whose bucket has already lost
  // Set when the cycle priced nothing because a source failed ("forecast service failed for
  // 4 of 4 events: ..."): the cycle's writes are made as for any cycle, but the job failed.
  std::optional<Error> failure;
};
// One cycle. Fails, writing nothing of the cycle, when the listing cannot be had or read, on a
// ledger error and when stopped; a cycle that priced nothing because the forecast source
// failed returns its report with `failure` set. Writes the source health it met either way.
[[nodiscard]] Result<ScanReport> scan_cycle(Context& context);

// The cycle's outcome as a job's: its report, or `failure` when set.
[[nodiscard]] Result<ScanReport> scan_outcome(Result<ScanReport> report);

// The counts of `skips` that are not zero, as "same day 12, no forecast 3"; empty when none.
std::string format_skips(const SkipCounts& skips);

// The line that sums up a cycle: "priced 4 of 7 events (3 skipped: city filter 1, same day 1,
// station not in table 1), 7 snapshots, 1 new order".
std::string format_scan_report(const ScanReport& report);

}  // namespace korrin::driver
