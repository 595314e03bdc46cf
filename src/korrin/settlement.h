#pragma once
// What an outcome pays: the winning bucket of an event from the venue's flags or from an
// observed extreme, the payoff of a held side at settlement, and the knockout of a side that
// the day's running extreme has already decided against.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korrin/edge.h"
#include "korrin/gamma.h"

namespace korrin::settlement {

// How an event not yet settled resolves, from the venue's flags and the observed extreme.
struct Outcome {
  std::optional<std::string> winner;  // the bucket to settle against; absent: nothing to book
  std::vector<std::string> observed;  // buckets holding the observed extreme, when observed
  // Why an event that should have a winner has none (closed without one flag, no or several
  // buckets holding the observed extreme); empty otherwise.
  std::string unclear;
  bool observed_disagrees = false;  // the venue's flag wins against other observed buckets

  bool operator==(const Outcome&) const = default;
};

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

// The outcome of an event without a settlement: the venue's flagged winner on a closed event
// (observed buckets that differ are noted), else the one bucket holding `observed_extreme`
// (degrees Celsius; absent while the day is not fully observed). A closed event without a
// flagged winner on which the venue voided a market (outcome prices ["0", "0"]) is unclear
// and has no winner, whatever was observed.
Outcome outcome(const gamma::WeatherEvent& event, std::optional<double> observed_extreme);

}  // namespace korrin::settlement
