/*
 * Turns a bucket label into a bound with its unit, and tells from the day's running extreme
 * whether that bound is already won or lost. The label passes through one regular expression, its
 * numbers through to_i32, and the groups that took part choose the kind of bound. The decision
 * rests on the running extreme moving in one direction only, so a result, once given, holds for
 * the rest of the day.
 */
#include <charconv>
#include <cmath>
#include <limits>

#include "korrin/prob.h"
#include "korrin/regex.h"

namespace korrin::prob {
namespace {

// Only an optional '-' and ASCII digits; digits of other scripts that \d admits fail here.
std::optional<std::int32_t> to_i32(std::string_view text) {
  std::int32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Both checks are needed: from_chars stops at the first character it can't read, and a number
  // beyond 32 bits gives an error instead of a wrapped value.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

std::optional<BucketSpec> parse_bucket(std::string_view label) {
  static const regex::Pattern re(
      R"(^\s*(-?\d+)(?:\s*-\s*(-?\d+))?\s*°\s*([CF])(?:\s+or\s+(below|lower|above|higher))?\s*$)");
  const auto m = re.search(label);
  if (!m) return std::nullopt;
  // Groups 1 and 3 are mandatory in the pattern, so they can be dereferenced after any match.
  const auto first = to_i32(*m->group(1));
  if (!first) return std::nullopt;
  const Unit unit = *m->group(3) == "C" ? Unit::C : Unit::F;
  // The first hyphen after a number is the separator and a second one a sign: "-5--3°C" gives -5
  // and -3.
  const auto second_text = m->group(2);
  const auto direction = m->group(4);
  // The pattern admits "66-67°F or below", which fits no kind of bound.
  if (second_text && direction) return std::nullopt;
  if (second_text) {
    const auto second = to_i32(*second_text);
    if (!second) return std::nullopt;
    return BucketSpec{Bound::range(*first, *second), unit};
  }
  if (direction) {
    const bool down = *direction == "below" || *direction == "lower";
    return BucketSpec{down ? Bound::below(*first) : Bound::above(*first), unit};
  }
  return BucketSpec{Bound::exact(*first), unit};
}

std::optional<bool> bucket_decided(const Bound& bound, gamma::ExtremeKind kind,
                                   std::int32_t t_run) {
  using K = Bound::Kind;
  if (kind == gamma::ExtremeKind::Highest) {
    // The running maximum only rises: buckets below it are lost, "or above" ones are won.
    switch (bound.kind) {
      case K::Above:
        return t_run >= bound.lo ? std::optional(true) : std::nullopt;
      case K::Below:
      case K::Exact:
        return t_run > bound.lo ? std::optional(false) : std::nullopt;
      // With 66-67, a maximum of 67 is undecided, as it may still rise; 68 loses.
      case K::Range:
        return t_run > bound.hi ? std::optional(false) : std::nullopt;
    }
  } else {
    // The running minimum only falls.
    switch (bound.kind) {
      case K::Below:
        return t_run <= bound.lo ? std::optional(true) : std::nullopt;
      case K::Above:
      // A minimum still above the bucket can fall into it, so only one below lo decides.
      case K::Exact:
      case K::Range:
        return t_run < bound.lo ? std::optional(false) : std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace korrin::prob
