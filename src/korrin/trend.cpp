/*
 * Turns a series of price points into a trend signal: which side to enter, if any, and whether a
 * held side has turned. The latest point is compared with those about 30, 60 and 180 minutes
 * earlier, and the differences are then held against fixed thresholds. Points must be in time
 * order, oldest first, because the last one is taken as the present and lookups scan back from it.
 */
#include "korrin/trend.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace korrin::trend {
namespace {

using std::chrono::minutes;

// Largest gap between a horizon's time and the point standing in for it.
constexpr minutes kLookupTolerance{20};
// Smallest 60- and 180-minute moves that count as a trend.
constexpr double kMinDelta60 = 0.03;
constexpr double kMinDelta180 = 0.05;

}  // namespace

double logit(double probability) {
  // The clamp keeps the logarithm finite at 0 and 1 and limits the result to about -3.89 to 3.89.
  const double p = std::clamp(probability, 0.02, 0.98);
  return std::log(p / (1.0 - p));
}

std::optional<PricePoint> point_at_or_before(const std::vector<PricePoint>& points,
                                             clock::WallTime target) {
  const auto it = std::find_if(points.rbegin(), points.rend(),
                               [target](const PricePoint& p) { return p.at <= target; });
  if (it == points.rend()) return std::nullopt;
  // A gap of exactly 20 minutes still passes. An older point would make the move span much more
  // time than its horizon says.
  if (target - it->at > kLookupTolerance) return std::nullopt;
  return *it;
}

std::optional<TrendMetrics> metrics(const std::vector<PricePoint>& points) {
  if (points.empty()) return std::nullopt;
  const PricePoint& last = points.back();
  // Written as a negated range so that NaN is turned away too; a mid of 0 is accepted, 1 is not.
  if (!(last.mid >= 0.0 && last.mid < 1.0)) return std::nullopt;

  const auto p30 = point_at_or_before(points, last.at - minutes(30));
  if (!p30) return std::nullopt;
  const auto p60 = point_at_or_before(points, last.at - minutes(60));
  if (!p60) return std::nullopt;
  const auto p180 = point_at_or_before(points, last.at - minutes(180));
  if (!p180) return std::nullopt;

  const double last_logit = logit(last.mid);
  // Absolute moves are summed, so opposite moves add up instead of cancelling. In logits, the same
  // price change weighs more near 0 or 1 than near one half.
  const double strength = std::abs(last_logit - logit(p30->mid)) +
                          std::abs(last_logit - logit(p60->mid)) +
                          std::abs(last_logit - logit(p180->mid));
  return TrendMetrics{last.mid - p30->mid, last.mid - p60->mid, last.mid - p180->mid, strength};
}

// All three horizons must agree in direction: moves of 0.01, 0.04 and 0.06 give Yes, while -0.01,
// 0.04 and 0.06 give no side.
std::optional<edge::Side> entry_side(const TrendMetrics& m) {
  if (m.delta_30 > 0.0 && m.delta_60 >= kMinDelta60 && m.delta_180 >= kMinDelta180) {
    return edge::Side::Yes;
  }
  if (m.delta_30 < 0.0 && m.delta_60 <= -kMinDelta60 && m.delta_180 <= -kMinDelta180) {
    return edge::Side::No;
  }
  return std::nullopt;
}

// Looks only at the two shorter horizons, so a turn shows before the 180-minute move has changed
// sign.
bool reversed(const TrendMetrics& m, edge::Side held_side) {
  if (held_side == edge::Side::Yes) return m.delta_30 < 0.0 && m.delta_60 <= -kMinDelta60;
  return m.delta_30 > 0.0 && m.delta_60 >= kMinDelta60;
}

}  // namespace korrin::trend
