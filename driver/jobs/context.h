#pragma once
// What the driver's jobs over one ledger work with: a scan cycle (jobs/scan.h), settlement of
// resolved events (jobs/settle.h) and the calibration of station biases (jobs/calibrate.h).
// The live loops run them on live sources; a replay runs them on a recorded period under its
// own clock. Each returns what it did, for logging and the replay's summary; a ledger error
// ends the job with that error.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "korrin/config.h"
#include "korrin/error.h"
#include "korrin/openmeteo.h"
#include "korrin/store.h"
#include "sources/health.h"
#include "sources/settings.h"
#include "sources/sources.h"
#include "sources/stations.h"

namespace korrin::driver {

// The ensembles read from a forecast body that its source holds as JSON (a replay serves one
// body to every scan until the next forecast step; reading it again at each fetch was a tenth
// of a replay's time). It holds while its body lives: the source still serves it.
struct ReadEnsembles {
  std::weak_ptr<const nlohmann::json> body;
  std::vector<std::string> selectors;
  Result<std::vector<openmeteo::ModelEnsemble>> ensembles;
};

// What the scan keeps from one cycle to the next: the ledger's recent mid prices and the
// newest snapshot row they include, and the ensembles read by station, day and kind.
struct ScanMemory {
  store::PriceHistory history;
  std::int64_t last_snapshot_id = 0;
  std::map<std::string, ReadEnsembles, std::less<>> ensembles;
  std::size_t ensembles_kept = 64;  // entries after the last pruning (at least 64)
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

}  // namespace korrin::driver
