#pragma once
// Settlement rules shared by the settle job and its callers (the job itself is
// settle_open in jobs.h).

#include <array>
#include <optional>
#include <string_view>

namespace korrin::driver {

// The cycle experiments whose open orders settle at resolution.
inline constexpr std::array<const char*, 1> kSettledExperiments = {"shadow_c4"};

// Gross profit and loss of an order of `shares` bought for `usd` (fees excluded) on `bucket`
// and `side` ("YES" or "NO") when `winning_bucket` wins: shares x payout - usd, the payout
// being 1 when the side wins and 0 otherwise. Absent for any other side text.
std::optional<double> settled_pnl(std::string_view side, std::string_view bucket, double shares,
                                  double usd, std::string_view winning_bucket);

}  // namespace korrin::driver
