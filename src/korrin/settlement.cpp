/*
 * Settles weather events: what a position pays, whether it is already lost, and which bucket won.
 * The outcome takes the venue's flagged winner first and falls back on the observed extreme only
 * when that names exactly one bucket. Labels are parsed anew for each test, and the extreme, in
 * Celsius, is rounded in each bucket's own unit.
 */
#include "korrin/settlement.h"

#include <algorithm>

#include "korrin/prob.h"

namespace korrin::settlement {

// The cost is subtracted whether the side wins or loses: 10 Yes shares bought for 4 give 6 on a
// win and -4 on a loss.
double payoff(edge::Side side, std::string_view bucket, double shares, double usd,
              std::string_view winning_bucket) {
  const bool won = bucket == winning_bucket;
  if (side == edge::Side::Yes) return shares * (won ? 1.0 : 0.0) - usd;
  return shares * (won ? 0.0 : 1.0) - usd;
}

bool knocked_out(std::string_view bucket, gamma::ExtremeKind kind, edge::Side side,
                 double extreme) {
  const auto spec = prob::parse_bucket(bucket);
  // An unreadable label counts as not knocked out, so the position stays open.
  if (!spec) return false;
  const auto decided =
      prob::bucket_decided(spec->bound, kind, prob::to_market_int(extreme, spec->unit));
  if (!decided) return false;
  // A decided bucket knocks out one side: a lost one ends Yes, a won one ends No.
  return side == edge::Side::Yes ? !*decided : *decided;
}

std::optional<std::string> flagged_winner(const gamma::WeatherEvent& event) {
  if (!event.closed) return std::nullopt;
  const gamma::BucketMarket* winner = nullptr;
  for (const gamma::BucketMarket& b : event.buckets) {
    if (b.winning != true) continue;
    // Two flagged buckets leave the winner open rather than letting the first one count.
    if (winner != nullptr) return std::nullopt;
    winner = &b;
  }
  if (winner == nullptr) return std::nullopt;
  return winner->label;
}

std::vector<std::string> buckets_holding(const gamma::WeatherEvent& event, double extreme) {
  std::vector<std::string> labels;
  for (const gamma::BucketMarket& b : event.buckets) {
    const auto spec = prob::parse_bucket(b.label);
    if (spec && prob::bound_matches(spec->bound, prob::to_market_int(extreme, spec->unit))) {
      labels.push_back(b.label);
    }
  }
  return labels;
}

Outcome outcome(const gamma::WeatherEvent& event, std::optional<double> observed_extreme) {
  Outcome out;
  if (observed_extreme) out.observed = buckets_holding(event, *observed_extreme);
  if (auto flagged = flagged_winner(event)) {
    // Agreement needs exactly one observed bucket with the flagged label; none or several count as
    // disagreement. Without an observation there is nothing to disagree with.
    out.observed_disagrees =
        observed_extreme && (out.observed.size() != 1 || out.observed[0] != *flagged);
    out.winner = std::move(flagged);
    return out;
  }
  // A voided market is refunded, not paid: no observed extreme may stand in for the venue.
  const bool voided = std::any_of(event.buckets.begin(), event.buckets.end(),
                                  [](const gamma::BucketMarket& b) { return b.voided; });
  // An event that is still open passes this test even with a voided bucket.
  if (event.closed && voided) {
    out.unclear = "the venue resolved the event without a winner";
    return out;
  }
  // An open event without an observation is merely pending, so no reason is set.
  if (!observed_extreme) {
    if (event.closed) out.unclear = "closed without one flagged winning bucket";
    return out;
  }
  // Gaps between buckets give no holder and overlapping ones give several; neither settles the
  // event.
  if (out.observed.size() != 1) {
    out.unclear = out.observed.empty() ? "no bucket holds the observed extreme"
                                       : "several buckets hold the observed extreme";
    return out;
  }
  out.winner = out.observed[0];
  return out;
}

}  // namespace korrin::settlement
