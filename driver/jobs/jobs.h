#pragma once
// The driver's jobs over one ledger: a scan cycle, settlement of resolved events, and the
// calibration of station biases. The command line runs them on live sources; a replay runs
// them on a recorded period under its own clock. Each returns what it did, for logging and
// the replay's summary; a ledger error ends the job with that error.

#include <cstdint>
#include <mutex>
#include <stop_token>

#include "config.h"
#include "error.h"
#include "openmeteo.h"
#include "paper.h"
#include "sources/settings.h"
#include "sources/sources.h"
#include "sources/stations.h"
#include "store.h"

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
};

// One scan cycle: listing -> events -> forecasts -> probabilities -> snapshots -> paper
// orders, then the alternative strategies and early exits.
struct ScanReport {
  std::uint64_t events_listed = 0;
  std::uint64_t events_priced = 0;
  std::uint64_t events_skipped = 0;  // refused by a filter, or no usable forecast
  std::uint64_t snapshots = 0;
  paper::PaperCycleSummary funnel;   // as written to paper_cycles
  std::uint64_t shadow_entries = 0;  // "shadow_c"
  std::uint64_t shadow_exits = 0;
  std::uint64_t experiment_entries = 0;  // "shadow_c4"
  std::uint64_t experiment_exits = 0;
  std::uint64_t trend_entries = 0;  // main strategy, when enable_trend_entries is set
  std::uint64_t early_exits = 0;    // positions whose bucket has already lost
};
[[nodiscard]] Result<ScanReport> scan_cycle(Context& context);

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
