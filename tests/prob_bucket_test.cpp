// Bucket labels, settlement rounding and early decisions.

#include <gtest/gtest.h>

#include <limits>

#include "korrin/prob.h"

namespace korrin::prob {
namespace {

using gamma::ExtremeKind;

TEST(ParseBucket, Labels) {
  struct Case {
    const char* label;
    std::optional<BucketSpec> want;
  };
  // A hyphen can be a separator or a sign: in -5--4 the second one separates and the third belongs
  // to -4. Text that does not fit yields an empty result, including a lower-case unit, a missing
  // degree sign, or a range combined with "or below".
  const Case cases[] = {
      {"66-67°F", BucketSpec{Bound::range(66, 67), Unit::F}},
      {"-5--4°C", BucketSpec{Bound::range(-5, -4), Unit::C}},
      {"31°C", BucketSpec{Bound::exact(31), Unit::C}},
      {"57°F or below", BucketSpec{Bound::below(57), Unit::F}},
      {"21°C or lower", BucketSpec{Bound::below(21), Unit::C}},
      {"78°F or above", BucketSpec{Bound::above(78), Unit::F}},
      {"39°C or higher", BucketSpec{Bound::above(39), Unit::C}},
      {"  12 - 13 ° C  ", BucketSpec{Bound::range(12, 13), Unit::C}},
      {"70-68°F", BucketSpec{Bound::range(70, 68), Unit::F}},  // kept as written
      {"Yes", std::nullopt},
      {"", std::nullopt},
      {"31C", std::nullopt},
      {"31°c", std::nullopt},
      {"66-67°F or below", std::nullopt},
      {"57°F Or below", std::nullopt},
      {"57°F or Below", std::nullopt},
      {"57°For below", std::nullopt},
      {"99999999999°C", std::nullopt},   // beyond 32 bits
      {"\u0663\u0661°C", std::nullopt},  // Arabic-Indic digits pass \d, not the conversion
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse_bucket(c.label), c.want);
  }
}

TEST(ToMarketInt, RoundsHalvesAwayFromZeroAndSaturates) {
  struct Case {
    double celsius;
    Unit unit;
    std::int32_t want;
  };
  // 18.67 °C is 65.606 °F, so conversion comes before rounding to 66. Adding 0.5 and flooring
  // would turn -2.5 into -2 instead of -3. Casting a NaN or out-of-range double to an integer is
  // undefined in C++, so those inputs need explicit results: 0 for NaN, the nearest limit
  // otherwise.
  const Case cases[] = {
      {18.67, Unit::F, 66},
      {18.67, Unit::C, 19},
      {18.5, Unit::C, 19},
      {-0.5, Unit::C, -1},
      {-2.5, Unit::C, -3},
      {0.4, Unit::C, 0},
      {1e12, Unit::C, std::numeric_limits<std::int32_t>::max()},
      {-1e12, Unit::F, std::numeric_limits<std::int32_t>::min()},
      {std::numeric_limits<double>::quiet_NaN(), Unit::C, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.celsius);
    EXPECT_EQ(to_market_int(c.celsius, c.unit), c.want);
  }
}

TEST(BoundMatches, InvertedRangeHoldsNothing) {
  // No value is both at least 5 and at most 3. Such bounds do occur, because parse_bucket keeps a
  // label like 70-68°F as written.
  for (int t = -10; t <= 10; ++t) EXPECT_FALSE(bound_matches(Bound::range(5, 3), t));
  // Both open-ended bounds include their own number.
  EXPECT_TRUE(bound_matches(Bound::below(5), 5));
  EXPECT_FALSE(bound_matches(Bound::below(5), 6));
  EXPECT_TRUE(bound_matches(Bound::above(5), 5));
  EXPECT_TRUE(bound_matches(Bound::range(3, 5), 3));
  EXPECT_TRUE(bound_matches(Bound::range(3, 5), 5));
  EXPECT_FALSE(bound_matches(Bound::exact(5), 4));
}

TEST(BucketDecided, RunningExtremes) {
  struct Case {
    ExtremeKind kind;
    Bound bound;
    std::int32_t t_run;
    std::optional<bool> want;
  };
  const auto H = ExtremeKind::Highest;
  const auto L = ExtremeKind::Lowest;
  // A running highest can only rise and a running lowest can only fall. At 34, "above 34" is
  // already won and "below 33" already lost, while 34-35 stays open because a later reading may
  // pass 35. An exact bucket can be lost early but not won early. Lowest mirrors this: at 10,
  // "below 10" is won and "above 11" lost.
  const Case cases[] = {
      {H, Bound::above(34), 34, true},
      {H, Bound::above(35), 34, std::nullopt},
      {H, Bound::below(33), 34, false},
      {H, Bound::below(34), 34, std::nullopt},
      {H, Bound::range(32, 33), 34, false},
      {H, Bound::range(34, 35), 34, std::nullopt},
      {H, Bound::exact(34), 34, std::nullopt},
      {H, Bound::exact(33), 34, false},
      {L, Bound::below(10), 10, true},
      {L, Bound::above(11), 10, false},
      {L, Bound::above(10), 10, std::nullopt},
      {L, Bound::range(11, 12), 10, false},
      {L, Bound::range(9, 10), 10, std::nullopt},
      {L, Bound::exact(11), 10, false},
      {L, Bound::exact(10), 10, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // These cases have no names, so the index identifies a failing row.
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    EXPECT_EQ(bucket_decided(c.bound, c.kind, c.t_run), c.want);
  }
}

}  // namespace
}  // namespace korrin::prob
