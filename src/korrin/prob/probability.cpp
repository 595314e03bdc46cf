/*
 * Calibrates ensemble members around their common mean and counts the share that settles in a
 * bucket. Both work on Celsius values; the conversion to the bucket's unit happens per member,
 * just before rounding.
 */
#include <cstddef>

#include "korrin/prob.h"

namespace korrin::prob {

std::vector<double> calibrate_members(std::span<const double> members_celsius, double bias,
                                      double spread) {
  // Taken once from the unshifted members, so every element is centred on the same value.
  const double mean = members_mean(members_celsius);
  std::vector<double> out(members_celsius.size());
  for (std::size_t i = 0; i < members_celsius.size(); ++i) {
    out[i] = calibrate_member(members_celsius[i], mean, bias, spread);
  }
  return out;
}

double members_mean(std::span<const double> members_celsius) {
  if (members_celsius.empty()) return 0.0;
  double sum = 0.0;
  for (const double x : members_celsius) sum += x;
  return sum / static_cast<double>(members_celsius.size());
}

double bucket_probability(std::span<const double> members_celsius, const BucketSpec& spec) {
  // Avoids 0/0, which would give NaN.
  if (members_celsius.empty()) return 0.0;
  std::size_t hits = 0;
  for (const double x : members_celsius) {
    // Rounding comes before the test: for exactly 31°C, members 30.5, 31.4 and 31.5 become 31, 31
    // and 32, giving 2/3.
    if (bound_matches(spec.bound, to_market_int(x, spec.unit))) ++hits;
  }
  return static_cast<double>(hits) / static_cast<double>(members_celsius.size());
}

}  // namespace korrin::prob
