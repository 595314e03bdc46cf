#pragma once
// Price-trend signals from a bucket market's recent mid-price series.

#include <optional>
#include <vector>

#include "korrin/clock.h"
#include "korrin/edge.h"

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

// The log-odds of `probability` clamped to [0.02, 0.98], so prices of 0 and 1 stay finite.
double logit(double probability);

// The latest point of the ascending series at or before `target`, when it lies at most
// 20 minutes before it (inclusive); absent otherwise. No earlier point is tried.
std::optional<PricePoint> point_at_or_before(const std::vector<PricePoint>& points,
                                             clock::WallTime target);

// The trend of an ascending series at its latest point; absent when the series is empty, the
// latest mid is outside [0, 1), or a 30-, 60- or 180-minute horizon has no point in reach.
std::optional<TrendMetrics> metrics(const std::vector<PricePoint>& points);

// The side the trend runs towards: Yes when rising on all three horizons (the 60- and
// 180-minute deltas by at least 0.03 and 0.05), No when falling likewise; absent otherwise.
std::optional<edge::Side> entry_side(const TrendMetrics& metrics);

// Whether the two short horizons now run against `held_side` (30-minute move the other way
// and a 60-minute move of at least 0.03 against it).
bool reversed(const TrendMetrics& metrics, edge::Side held_side);

}  // namespace korrin::trend
