#pragma once
// The configuration the driver's tests and benchmarks start from.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace korrin::test_support {

// Every required key of a configuration: the example's sizing (edge 0.08, a quarter Kelly of
// 1000 USD, at most 25 USD a stake), one model ("gfs_seamless"), no city filter, scans every
// `scan_interval_min` minutes, the ledger at `db_path` and "stations.toml", both beside the
// file; then the start of its [driver] table, for the caller's lines.
inline std::string config_head(unsigned scan_interval_min, std::string_view db_path = "korrin.db") {
  return fmt::format(R"(edge_threshold = 0.08
kelly_fraction = 0.25
bankroll_usd = 1000
max_stake_usd = 25
min_liquidity = 0
scan_interval_min = {}
forecast_ttl_min = 60
models = ["gfs_seamless"]
cities = []
cities_blacklist = []
deterministic_models = []
db_path = "{}"
stations_path = "stations.toml"
[driver]
)",
                     scan_interval_min, db_path);
}

}  // namespace korrin::test_support
