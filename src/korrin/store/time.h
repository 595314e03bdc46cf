#pragma once
// Time arithmetic of the store that never overflows: instants and spans saturate at the
// ends of clock::WallTime (about the years 1677 and 2262). Internal to src/korrin/store/.

#include <chrono>
#include <cstdint>
#include <string>

#include "korrin/clock.h"

namespace korrin::store::detail {

// `minutes` minutes in nanoseconds, saturated.
std::chrono::nanoseconds minutes_span(std::int64_t minutes);
// `at` minus `span`, saturated.
clock::WallTime minus(clock::WallTime at, std::chrono::nanoseconds span);
// `later` minus `earlier`, saturated.
std::chrono::nanoseconds between(clock::WallTime earlier, clock::WallTime later);
// The timestamp text of the current time minus `minutes` minutes.
std::string cutoff_minutes(std::int64_t minutes);

}  // namespace korrin::store::detail
