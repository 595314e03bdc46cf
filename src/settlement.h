#pragma once
// What an outcome pays: the winning bucket of an event from the venue's flags or from an
// observed extreme, the payoff of a held side at settlement, and the knockout of a side that
// the day's running extreme has already decided against.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "edge.h"
#include "gamma.h"

namespace korrin::settlement {

// Gross profit and loss of `shares` of `side` on `bucket`, bought for `usd` (fees excluded),
// when `winning_bucket` wins: shares x payout - usd, the payout being 1 when the side wins and
// 0 otherwise.
double payoff(edge::Side side, std::string_view bucket, double shares, double usd,
              std::string_view winning_bucket);

// Whether the running extreme of the event's day (degrees Celsius), rounded as settlement
// rounds, has already decided `bucket` against `side`: a YES on a bucket already lost, or a
// NO on a bucket already won. False while undecided and for a label that does not parse.
bool knocked_out(std::string_view bucket, gamma::ExtremeKind kind, edge::Side side, double extreme);

// The one bucket the venue flags as won on a closed event; absent while the event is open
// or when the flags name no bucket or several.
std::optional<std::string> flagged_winner(const gamma::WeatherEvent& event);

// The labels of the buckets that hold `extreme` (degrees Celsius) once rounded as settlement
// rounds, in bucket order; labels that do not parse hold nothing.
std::vector<std::string> buckets_holding(const gamma::WeatherEvent& event, double extreme);

}  // namespace korrin::settlement
