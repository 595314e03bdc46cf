#pragma once
// The driver's jobs over one ledger: a scan cycle, settlement of resolved events, and the
// calibration of station biases. The command line runs them on live sources; a replay runs
// them on a recorded period under its own clock. Each returns what it did, for logging and
// the replay's summary; a ledger error ends the job with that error.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>

#include "korrin/config.h"
#include "korrin/error.h"
#include "korrin/openmeteo.h"
#include "korrin/paper.h"
#include "korrin/store.h"
#include "sources/health.h"
#include "sources/settings.h"
#include "sources/sources.h"
#include "sources/stations.h"

namespace korrin::driver {

// What the scan keeps from one cycle to the next: the ledger's recent mid prices and the
// newest snapshot row they include.
struct ScanMemory {
  store::PriceHistory history;
  std::int64_t last_snapshot_id = 0;
};

// What every job works with; owned by the caller for the life of the run.
struct Context {
  const config::Config& config;
  const DriverSettings& settings;
  const Stations& stations;
  store::Store& store;
  Sources& sources;
  openmeteo::ForecastCache& cache;
  ScanMemory memory = {};
  // Asked to stop: a scan cycle gives up before its next forecast and writes nothing more.
  std::stop_token stop = {};
  // When jobs of one process share the ledger with an order-book feed (`korrin run`): the
  // turn they take. A scan holds it from its book snapshot to its commit, after every
  // forecast was fetched, so the feed's books do not move while the cycle decides.
  std::mutex* turn = nullptr;
  // What the job met of each outside source; the scan, settle and calibrate jobs write it
  // into the ledger when they end, whatever their outcome.
  SourceHealth health = {};
};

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
  paper::PaperCycleSummary funnel;   // as written to paper_cycles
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

// Settles the open orders of every ledger on events that resolved.
struct SettleReport {
  std::uint64_t events_settled = 0;
  std::uint64_t orders_settled = 0;  // paper, shadow and experiment orders
  double pnl = 0.0;                  // gross profit and loss booked, US dollars
  std::uint64_t events_unclear = 0;  // resolved or observed without one clear winner
};
[[nodiscard]] Result<SettleReport> settle_open(Context& context);

// Observed extremes -> calibration observations -> per station, kind and lead biases.
struct CalibrateReport {
  std::uint64_t observations = 0;  // calibration observations written or updated
  std::uint64_t biases = 0;        // station_lead_bias rows written
};
[[nodiscard]] Result<CalibrateReport> calibrate(Context& context);

}  // namespace korrin::driver
