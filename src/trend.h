#pragma once
// Price-trend signals from a bucket market's recent mid-price series.

#include <optional>
#include <vector>

#include "clock.h"
#include "edge.h"

namespace korrin::trend {

// One observed mid price of a bucket market.
struct PricePoint {
  clock::WallTime at;  // UTC time of the snapshot
  double mid = 0.0;    // midpoint of the reference bid and ask

  bool operator==(const PricePoint&) const = default;
};

// Latest mid minus the mid about 30, 60 and 180 minutes earlier, and the summed log-odds
// distance over the three horizons.
struct TrendMetrics {
  double delta_30 = 0.0;
  double delta_60 = 0.0;
  double delta_180 = 0.0;
  double strength = 0.0;

  bool operator==(const TrendMetrics&) const = default;
};

}  // namespace korrin::trend
