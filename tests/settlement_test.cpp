// Settlement rules: the payoff of a held side, the knockout of a side the running extreme has
// already decided, and the winning bucket from the venue's flags or an observed extreme.

#include "korrin/settlement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korrin::settlement {
namespace {

using edge::Side;
using gamma::ExtremeKind;

// Checks how an event settles and what a held side is worth. payoff values a position once the
// winning label is known, while knocked_out tells earlier that a side can no longer win.
// flagged_winner reads the venue's decision, buckets_holding finds the buckets that contain an
// observed extreme, and outcome combines both kinds of evidence into one result. The bucket()
// helper builds the markets for the event tests, which set only the event fields they need.
TEST(Payoff, PaysOneDollarPerShareOfTheWinningSide) {
  struct Case {
    const char* name;
    Side side;
    const char* bucket;
    double shares;
    double usd;
    double want;
  };
  // A winning side earns its shares less the stake, a losing one forfeits the stake: 10 - 3 = 7
  // for YES on the winner, 8 - 6.5 = 1.5 for NO on a loser. The extra space in the last label
  // makes it a different bucket, so that YES loses.
  const Case cases[] = {
      {"YES on the winner", Side::Yes, "20°C", 10.0, 3.0, 7.0},
      {"YES on a loser", Side::Yes, "21°C", 10.0, 3.0, -3.0},
      {"NO on a loser", Side::No, "21°C", 8.0, 6.5, 1.5},
      {"NO on the winner", Side::No, "20°C", 8.0, 6.5, -6.5},
      {"labels compare exactly", Side::Yes, "20 °C", 10.0, 3.0, -3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(payoff(c.side, c.bucket, c.shares, c.usd, "20°C"), c.want);
  }
}

// A side is out only when no later reading can save it. This rests on the running extreme moving
// one way, so the same value can decide a bucket for one kind and leave it open for the other.
TEST(KnockedOut, OnlyTheSideTheRunningExtremeHasDecidedAgainst) {
  struct Case {
    const char* name;
    const char* bucket;
    ExtremeKind kind;
    Side side;
    double extreme;  // degrees Celsius
    bool want;
  };
  // The extreme is converted to the unit of the label and rounded before it is compared. A maximum
  // of 22°C is 71.6°F, settles at 72 and has passed 70-71°F for good. A maximum inside a closed
  // bucket may still climb out, and a minimum above a bucket may still fall into it, so neither
  // decides anything. A label without readable bounds knocks out no side.
  const Case cases[] = {
      // The running maximum only rises.
      {"highest passed the bucket: YES lost", "20°C", ExtremeKind::Highest, Side::Yes, 22.0, true},
      {"highest passed the bucket: NO kept", "20°C", ExtremeKind::Highest, Side::No, 22.0, false},
      {"highest at the bucket is undecided", "22°C", ExtremeKind::Highest, Side::Yes, 22.0, false},
      {"highest reached an open top: NO lost", "21°C or higher", ExtremeKind::Highest, Side::No,
       22.0, true},
      {"highest reached an open top: YES kept", "21°C or higher", ExtremeKind::Highest, Side::Yes,
       22.0, false},
      {"Fahrenheit range passed (71.6°F rounds to 72)", "70-71°F", ExtremeKind::Highest, Side::Yes,
       22.0, true},
      // The running minimum only falls.
      {"lowest under an open bottom: NO lost", "13°C or below", ExtremeKind::Lowest, Side::No, 12.0,
       true},
      {"lowest under an open bottom: YES kept", "13°C or below", ExtremeKind::Lowest, Side::Yes,
       12.0, false},
      {"lowest under the bucket: YES lost", "14°C or higher", ExtremeKind::Lowest, Side::Yes, 12.0,
       true},
      {"lowest above the bucket is undecided", "10°C", ExtremeKind::Lowest, Side::No, 12.0, false},
      {"halves round away from zero (12.5 to 13)", "13°C or below", ExtremeKind::Lowest, Side::No,
       12.5, true},
      {"13.5 rounds to 14: undecided", "13°C or below", ExtremeKind::Lowest, Side::No, 13.5, false},
      {"a label that does not parse", "warm", ExtremeKind::Highest, Side::Yes, 40.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(knocked_out(c.bucket, c.kind, c.side, c.extreme), c.want);
  }
}

gamma::BucketMarket bucket(std::string label, std::optional<bool> winning = std::nullopt) {
  gamma::BucketMarket b;
  // Has to come before the label is moved from on the next line, or the id would be built from a
  // string with unspecified contents.
  b.market_id = "m-" + label;
  b.label = std::move(label);
  // Three states: won, lost, or no result given. The default is the last of these.
  b.winning = winning;
  return b;
}

TEST(FlaggedWinner, OneFlaggedBucketOfAClosedEvent) {
  struct Case {
    const char* name;
    bool closed;
    std::vector<gamma::BucketMarket> buckets;
    std::optional<std::string> want;
  };
  // A winner needs both a closed event and exactly one bucket flagged true. An absent flag counts
  // like a false one, and two true flags cancel the answer instead of letting the first win.
  const Case cases[] = {
      {"closed, one flag", true, {bucket("20°C", false), bucket("21°C", true)}, "21°C"},
      {"still open", false, {bucket("20°C", false), bucket("21°C", true)}, std::nullopt},
      {"closed, no flag", true, {bucket("20°C", false), bucket("21°C")}, std::nullopt},
      {"closed, two flags", true, {bucket("20°C", true), bucket("21°C", true)}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gamma::WeatherEvent event;
    event.closed = c.closed;
    event.buckets = c.buckets;
    EXPECT_EQ(flagged_winner(event), c.want);
  }
}

TEST(BucketsHolding, TheRoundedExtremeInBucketOrder) {
  gamma::WeatherEvent event;
  // Mixes units and open ends so that one extreme can match several labels. The last label has no
  // bounds and must not turn up in any result.
  event.buckets = {bucket("19°C or below"), bucket("20°C"), bucket("68-69°F"),
                   bucket("21°C or higher"), bucket("warm")};
  using Labels = std::vector<std::string>;
  struct Case {
    const char* name;
    double extreme;
    Labels want;
  };
  // Each bucket rounds in its own unit. 20.2°C settles at 20°C, and as 68.36°F at 68°F, so two
  // buckets hold it. 21°C is 69.8°F and settles at 70, just past 68-69°F, which leaves only the
  // open top.
  const Case cases[] = {
      {"open bottom", -3.0, {"19°C or below"}},
      {"20°C is 68°F: two buckets", 20.2, {"20°C", "68-69°F"}},
      {"19.5 rounds to 20 (67.1°F to 67)", 19.5, {"20°C"}},
      {"open top", 25.0, {"21°C or higher"}},
      {"between the Fahrenheit buckets", 21.0, {"21°C or higher"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buckets_holding(event, c.extreme), c.want);
  }
}

TEST(Outcome, VenueFlagFirstThenOneObservedBucket) {
  using Labels = std::vector<std::string>;
  struct Case {
    const char* name;
    bool closed;
    const char* flagged;                // the bucket flagged as won, or none
    const char* voided;                 // the bucket resolved ["0", "0"], or none
    std::optional<double> extreme;      // the observed extreme, degrees Celsius
    std::optional<std::string> winner;  // want
    // Filled from the extreme even when the venue's flag decides the winner, so the two can be
    // compared.
    Labels observed;
    // The reason why no winner could be named. It is empty when there is one, and also while an
    // open event simply has no observation yet.
    const char* unclear;
    // Set when an extreme was observed but the flagged bucket does not hold it, including when no
    // bucket does. The flagged winner stands regardless.
    bool disagrees;
  };
  const char* const no_winner = "the venue resolved the event without a winner";
  // The order of precedence is the flag, then a voided market, then the observation. On a closed
  // event without a flag, a voided market blocks settlement by the extreme, while on an open event
  // it has no effect. An extreme settles only if exactly one bucket holds it: 19.0°C fits both
  // 19°C or below and, as 66.2°F, the 66°F bucket, so no winner is picked.
  const Case cases[] = {
      {"open, not yet observed",
       false,
       nullptr,
       nullptr,
       std::nullopt,
       std::nullopt,
       {},
       "",
       false},
      {"open, observed", false, nullptr, nullptr, 20.0, "20°C", {"20°C"}, "", false},
      {"flag without observations", true, "21°C", nullptr, std::nullopt, "21°C", {}, "", false},
      {"flag and observations agree", true, "21°C", nullptr, 21.2, "21°C", {"21°C"}, "", false},
      {"flag against the observations", true, "21°C", nullptr, 20.0, "21°C", {"20°C"}, "", true},
      {"flag where no bucket holds the extreme", true, "21°C", nullptr, 30.0, "21°C", {}, "", true},
      {"closed without a flag or observations",
       true,
       nullptr,
       nullptr,
       std::nullopt,
       std::nullopt,
       {},
       "closed without one flagged winning bucket",
       false},
      {"closed without a flag, observed",
       true,
       nullptr,
       nullptr,
       20.0,
       "20°C",
       {"20°C"},
       "",
       false},
      {"closed with a voided market: not settled by the observed extreme",
       true,
       nullptr,
       "20°C",
       20.0,
       std::nullopt,
       {"20°C"},
       no_winner,
       false},
      {"closed with a voided market, not observed",
       true,
       nullptr,
       "21°C",
       std::nullopt,
       std::nullopt,
       {},
       no_winner,
       false},
      {"a flag beside a voided market", true, "21°C", "20°C", std::nullopt, "21°C", {}, "", false},
      {"open with a market at [0, 0]", false, nullptr, "20°C", 20.0, "20°C", {"20°C"}, "", false},
      {"no bucket holds the extreme",
       false,
       nullptr,
       nullptr,
       30.0,
       std::nullopt,
       {},
       "no bucket holds the observed extreme",
       false},
      {"several buckets hold it",
       false,
       nullptr,
       nullptr,
       19.0,
       std::nullopt,
       {"19°C or below", "66°F"},
       "several buckets hold the observed extreme",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gamma::WeatherEvent event;
    event.closed = c.closed;
    // The same four buckets serve every case. The Fahrenheit one overlaps the open bottom on
    // purpose, to make an ambiguous extreme possible.
    for (const char* label : {"19°C or below", "20°C", "21°C", "66°F"}) {
      // The null check must come first, since a std::string cannot be built from a null pointer.
      // Building one also makes this a comparison of text, not of addresses.
      const bool won = c.flagged != nullptr && std::string(c.flagged) == label;
      gamma::BucketMarket b = bucket(label, won);
      b.voided = c.voided != nullptr && std::string(c.voided) == label;
      // A voided market was neither won nor lost, so its flag is cleared instead of staying false.
      if (b.voided) b.winning.reset();
      event.buckets.push_back(std::move(b));
    }
    // Comparing whole values checks the winner, the observed buckets, the reason and the
    // disagreement together.
    const Outcome want{c.winner, c.observed, c.unclear, c.disagrees};
    EXPECT_EQ(outcome(event, c.extreme), want);
  }
}

}  // namespace
}  // namespace korrin::settlement
