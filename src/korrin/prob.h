#pragma once
// Bucket labels, settlement rounding, early decisions, and bucket probabilities from
// ensemble members.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "korrin/gamma.h"

namespace korrin::prob {

enum class Unit { C, F };

// The whole-degree temperatures a bucket covers, in the bucket's unit. Below(x): x and
// lower; Above(x): x and higher; Range(lo, hi): lo..hi inclusive; Exact(x): x only.
// Single-value bounds keep hi == lo so that equality compares variant and numbers.
struct Bound {
  enum class Kind { Below, Above, Range, Exact };
  Kind kind = Kind::Exact;
  std::int32_t lo = 0;
  std::int32_t hi = 0;

  static Bound below(std::int32_t x) { return {Kind::Below, x, x}; }
  static Bound above(std::int32_t x) { return {Kind::Above, x, x}; }
  static Bound range(std::int32_t lo, std::int32_t hi) { return {Kind::Range, lo, hi}; }
  static Bound exact(std::int32_t x) { return {Kind::Exact, x, x}; }

  bool operator==(const Bound&) const = default;
};

struct BucketSpec {
  Bound bound;
  Unit unit = Unit::C;

  bool operator==(const BucketSpec&) const = default;
};

// Parses a bucket label ("31°C", "66-67°F", "57°F or below"); absent when it is not one.
std::optional<BucketSpec> parse_bucket(std::string_view label);

// The whole degrees in `unit` that settlement reports for `celsius`: halves round away
// from zero, out-of-range values saturate, NaN gives 0.
// Inline: it runs once per ensemble member and bucket.
inline std::int32_t to_market_int(double celsius, Unit unit) {
  const double value = unit == Unit::C ? celsius : celsius * 9.0 / 5.0 + 32.0;
  const double rounded = std::round(value);  // halves away from zero
  if (std::isnan(rounded)) return 0;
  if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(rounded);
}

// Whether the whole-degree temperature `t` lies in `bound`.
inline bool bound_matches(const Bound& bound, std::int32_t t) {
  switch (bound.kind) {
    case Bound::Kind::Below:
      return t <= bound.lo;
    case Bound::Kind::Above:
      return t >= bound.lo;
    case Bound::Kind::Range:
      return bound.lo <= t && t <= bound.hi;
    case Bound::Kind::Exact:
      return t == bound.lo;
  }
  return false;
}

// Whether the bucket is already won (true) or lost (false) given the day's running extreme
// `t_run` in the bucket's whole degrees; absent while undecided.
std::optional<bool> bucket_decided(const Bound& bound, gamma::ExtremeKind kind, std::int32_t t_run);

// Members shifted by -bias and their distance from the mean scaled by `spread`; same order.
// Element i is calibrate_member(members[i], members_mean(members), bias, spread).
std::vector<double> calibrate_members(std::span<const double> members_celsius, double bias,
                                      double spread);

// The mean the calibration centres on: the members summed in their order; 0.0 for none.
double members_mean(std::span<const double> members_celsius);

// One member calibrated around `mean`. Each step rounds monotonically, so for spread > 0
// members sorted ascending stay sorted.
inline double calibrate_member(double member, double mean, double bias, double spread) {
  return mean + (member - mean) * spread - bias;
}

// Share of members whose settlement value lies in the bucket; 0.0 for no members.
double bucket_probability(std::span<const double> members_celsius, const BucketSpec& spec);

}  // namespace korrin::prob
