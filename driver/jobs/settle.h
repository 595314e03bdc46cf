#pragma once
// Settlement rules shared by the settle job and its callers (the job itself is
// settle_open in jobs.h).

#include <array>
#include <optional>
#include <string_view>

#include "store.h"

namespace korrin::driver {

// The cycle experiments whose open orders settle at resolution.
inline constexpr std::array<const char*, 1> kSettledExperiments = {store::kTrendExperiment};

// settlement::payoff of an order whose side is stored as text ("YES" or "NO"); absent for any
// other side text.
std::optional<double> settled_pnl(std::string_view side, std::string_view bucket, double shares,
                                  double usd, std::string_view winning_bucket);

}  // namespace korrin::driver
