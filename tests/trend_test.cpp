// Price-trend metrics, entry sides and reversals.

#include "korrin/trend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace korrin::trend {
namespace {

using edge::Side;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Ordered comparisons with NaN are false, so the NaN rows check that such a value passes neither
// as a rise nor as a fall.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// 2026-07-20T00:00:00Z
clock::WallTime start() {
  using namespace std::chrono;
  // A sys_days value is midnight UTC, so the local time zone of the machine has no effect on the
  // offsets below.
  return clock::WallTime(sys_days(year(2026) / July / 20));
}

clock::WallTime at(minutes offset) { return start() + offset; }

// Mids at 0, 120, 150 and 180 minutes: the 30-, 60- and 180-minute lookups from the last
// point find the points at 150, 120 and 0 exactly.
std::vector<PricePoint> series(double m0, double m120, double m150, double m180) {
  // Oldest first: the last point is the one the metrics measure from, and its mid is the latest
  // price.
  return {{at(minutes(0)), m0},
          {at(minutes(120)), m120},
          {at(minutes(150)), m150},
          {at(minutes(180)), m180}};
}

// Inputs are held within 0.02 and 0.98 before the transform, which keeps the result finite at 0
// and 1. The upper bound is the lower one negated, as log(0.98 / 0.02) = -log(0.02 / 0.98). Inside
// the bounds, 0.75 gives log(0.75 / 0.25) = log 3.
TEST(Logit, ClampsAndTransforms) {
  const double floor = -3.8918202981106265;  // log(0.02 / 0.98)
  struct Case {
    double p;
    double want;
  };
  const Case cases[] = {
      {0.0, floor},
      {0.02, floor},
      {-5.0, floor},
      {1.0, -floor},
      {0.98, -floor},
      {7.0, -floor},
      {0.5, 0.0},
      {0.75, 1.0986122886681098},
      {0.25, -1.0986122886681098},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p);
    EXPECT_NEAR(logit(c.p), c.want, 1e-12);
  }
  // Compared exactly, without the tolerance used above: a clamped input must give the very value
  // of its bound, and 0.5 must give a true zero.
  EXPECT_EQ(logit(0.0), logit(0.02));
  EXPECT_EQ(logit(1.0), logit(0.98));
  EXPECT_EQ(logit(0.5), 0.0);
}

TEST(PointAtOrBefore, TakesTheLatestWithinTwentyMinutes) {
  const auto points = series(0.40, 0.42, 0.45, 0.48);
  struct Case {
    const char* name;
    clock::WallTime target;
    std::optional<minutes> want;  // offset of the point found
  };
  // The 20-minute limit is inclusive: a target at 170 still takes the point at 150, and one
  // nanosecond more loses it. Only the latest point at or before the target is considered. For a
  // target at 60 that is the point at 0, an hour old, so nothing is found, and the later point at
  // 120 is not used instead.
  const Case cases[] = {
      {"exactly on a point", at(minutes(150)), minutes(150)},
      {"latest of the earlier points", at(minutes(160)), minutes(150)},
      {"gap of exactly 20 minutes", at(minutes(170)), minutes(150)},
      {"gap just over 20 minutes", at(minutes(170)) + nanoseconds(1), std::nullopt},
      {"after the last point", at(minutes(200)), minutes(180)},
      {"too long after the last point", at(minutes(200)) + seconds(1), std::nullopt},
      {"no earlier point is tried", at(minutes(60)), std::nullopt},
      {"before the first point", at(minutes(-1)), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = point_at_or_before(points, c.target);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->at, at(*c.want));
    }
  }
  EXPECT_EQ(point_at_or_before({}, at(minutes(0))), std::nullopt);
}

TEST(Metrics, Deltas) {
  struct Case {
    const char* name;
    std::vector<PricePoint> points;
    std::optional<TrendMetrics> want;
  };
  // |logit(.48) - logit(.45)| + |logit(.48) - logit(.42)| + |logit(.48) - logit(.40)|
  const double rising_strength = 0.6887810728127572;
  // Deltas are differences of plain prices, while strength sums absolute differences of logits.
  // The falling series is one minus the rising one, and logit(1 - p) = -logit(p), so its deltas
  // change sign and its strength stays equal. A latest mid of 0 is accepted but 1 is not. All
  // three lookups must succeed: with the last point at 179 the longest one aims at -1, before any
  // point, and with points only at 0 and 180 the 30-minute lookup aims at 150 and finds a point
  // 150 minutes old.
  const Case cases[] = {
      {"rising", series(0.40, 0.42, 0.45, 0.48), TrendMetrics{0.03, 0.06, 0.08, rising_strength}},
      {"falling mirrors rising", series(0.60, 0.58, 0.55, 0.52),
       TrendMetrics{-0.03, -0.06, -0.08, rising_strength}},
      {"latest mid of 0 counts", series(0.0, 0.0, 0.0, 0.0), TrendMetrics{0.0, 0.0, 0.0, 0.0}},
      {"horizon points up to 20 minutes early",
       {{at(minutes(-20)), 0.50},
        {at(minutes(100)), 0.50},
        {at(minutes(130)), 0.50},
        {at(minutes(180)), 0.50}},
       TrendMetrics{0.0, 0.0, 0.0, 0.0}},
      {"180-minute point over 20 minutes early",
       {{at(minutes(-20)) - seconds(1), 0.50},
        {at(minutes(120)), 0.50},
        {at(minutes(150)), 0.50},
        {at(minutes(180)), 0.50}},
       std::nullopt},
      {"only the 0 and 180 minute points",
       {{at(minutes(0)), 0.40}, {at(minutes(180)), 0.48}},
       std::nullopt},
      {"less than 180 minutes of history",
       {{at(minutes(0)), 0.40},
        {at(minutes(120)), 0.42},
        {at(minutes(150)), 0.45},
        {at(minutes(179)), 0.48}},
       std::nullopt},
      {"latest mid of 1", series(0.40, 0.42, 0.45, 1.0), std::nullopt},
      {"negative latest mid", series(0.40, 0.42, 0.45, -0.01), std::nullopt},
      {"NaN latest mid", series(0.40, 0.42, 0.45, kNaN), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = metrics(c.points);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // Both sides are empty here, as the assertion above has just shown, so there are no deltas to
    // compare.
    if (!got) continue;
    EXPECT_NEAR(got->delta_30, c.want->delta_30, 1e-12);
    EXPECT_NEAR(got->delta_60, c.want->delta_60, 1e-12);
    EXPECT_NEAR(got->delta_180, c.want->delta_180, 1e-12);
    EXPECT_NEAR(got->strength, c.want->strength, 1e-9);
  }
}

TEST(EntrySide, FromSeries) {
  struct Case {
    const char* name;
    std::vector<PricePoint> points;
    std::optional<Side> want;
  };
  // The mixed series gives deltas of 0.01, -0.01 and 0.05: the 60-minute move disagrees with the
  // other two, so no side is taken. The small one rises at every horizon, but its 0.02 over 60
  // minutes and 0.03 over 180 fall short of the 0.03 and 0.05 needed.
  const Case cases[] = {
      {"rising", series(0.40, 0.42, 0.45, 0.48), Side::Yes},
      {"falling", series(0.60, 0.58, 0.55, 0.52), Side::No},
      {"mixed directions", series(0.40, 0.46, 0.44, 0.45), std::nullopt},
      {"moves too small", series(0.40, 0.41, 0.42, 0.43), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = metrics(c.points);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(entry_side(*m), c.want);
  }
}

TEST(EntrySide, Thresholds) {
  struct Case {
    const char* name;
    TrendMetrics m;
    std::optional<Side> want;
  };
  // Metrics are written out directly, so the limits are met to the last bit, without rounding from
  // subtracted prices. The 30-minute delta need only be strictly above zero, while 0.03 and 0.05
  // themselves suffice for the longer horizons; a fall mirrors this. Negative zero compares equal
  // to zero and is therefore no fall.
  const Case cases[] = {
      {"all thresholds met exactly", {1e-9, 0.03, 0.05, 0.0}, Side::Yes},
      {"30-minute move flat", {0.0, 0.03, 0.05, 0.0}, std::nullopt},
      {"60-minute move short", {0.01, 0.0299, 0.05, 0.0}, std::nullopt},
      {"180-minute move short", {0.01, 0.03, 0.0499, 0.0}, std::nullopt},
      {"falling thresholds met exactly", {-1e-9, -0.03, -0.05, 0.0}, Side::No},
      {"falling 30-minute move flat", {-0.0, -0.03, -0.05, 0.0}, std::nullopt},
      {"falling 60-minute move short", {-0.01, -0.0299, -0.05, 0.0}, std::nullopt},
      {"falling 180-minute move short", {-0.01, -0.03, -0.0499, 0.0}, std::nullopt},
      {"strength plays no part", {0.01, 0.03, 0.05, 100.0}, Side::Yes},
      {"NaN delta", {0.01, kNaN, 0.05, 0.0}, std::nullopt},
      {"NaN deltas falling", {-0.01, -0.03, kNaN, 0.0}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(entry_side(c.m), c.want);
  }
}

TEST(Reversed, ShortHorizonsAgainstTheHeldSide) {
  struct Case {
    const char* name;
    TrendMetrics m;
    Side held;
    bool want;
  };
  // A reversal needs a 30-minute move strictly against the held side and a 60-minute move of at
  // least 0.03 against it. This is looser than entry: deltas of -0.01, -0.03 and 0.5 reverse a
  // held YES, although the 180-minute rise would keep entry_side from choosing NO.
  const Case cases[] = {
      {"falling reverses YES", {-0.03, -0.06, -0.08, 0.0}, Side::Yes, true},
      {"falling keeps NO", {-0.03, -0.06, -0.08, 0.0}, Side::No, false},
      {"rising reverses NO", {0.03, 0.06, 0.08, 0.0}, Side::No, true},
      {"rising keeps YES", {0.03, 0.06, 0.08, 0.0}, Side::Yes, false},
      {"180-minute move not consulted", {-0.01, -0.03, 0.5, 0.0}, Side::Yes, true},
      {"60-minute fall too small", {-0.01, -0.0299, -0.5, 0.0}, Side::Yes, false},
      {"30-minute move flat", {0.0, -0.05, -0.5, 0.0}, Side::Yes, false},
      {"NO: 180-minute move not consulted", {0.01, 0.03, -0.5, 0.0}, Side::No, true},
      {"NO: 60-minute rise too small", {0.01, 0.0299, 0.5, 0.0}, Side::No, false},
      {"NaN", {kNaN, kNaN, 0.0, 0.0}, Side::No, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reversed(c.m, c.held), c.want);
  }
}

}  // namespace
}  // namespace korrin::trend
