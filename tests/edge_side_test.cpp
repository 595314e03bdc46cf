// Side evaluation and Kelly sizing.

#include <gtest/gtest.h>

#include <limits>

#include "korrin/edge.h"

namespace korrin::edge {
namespace {

using clob::TopOfBook;
using Tweak = void (*)(config::Config&);

// Checks how a side is written and read as text, how large a Kelly stake comes out, and when a
// side yields a signal. The sizing tests run tables of cases against one base config, which a row
// of the signal table may adjust through its tweak. Expected stakes follow fraction x bankroll x
// (prob - price) / (1 - price), limited by the stake cap and, for signals, by the money resting at
// the top of the book. A refused side comes back as an empty optional, not as a signal with a zero
// stake.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Threshold 0.08, Kelly fraction 0.25, bankroll 1000, stake cap 50, edge cap 0.3, lowest
// entry price 0.1, YES enabled.
config::Config sizing_config(Tweak tweak = nullptr) {
  config::Config c;
  c.edge_threshold = 0.08;
  c.kelly_fraction = 0.25;
  c.bankroll_usd = 1000.0;
  c.max_stake_usd = 50.0;
  c.edge_cap = 0.3;
  c.min_entry_price = 0.1;
  c.enable_yes = true;
  // The tweak runs last so that it overrides the defaults above. Each call builds a new config, so
  // one row's change cannot reach the next.
  if (tweak != nullptr) tweak(c);
  return c;
}

TEST(SideText, RoundTrips) {
  EXPECT_STREQ(as_str(Side::Yes), "YES");
  EXPECT_STREQ(as_str(Side::No), "NO");
  for (Side s : {Side::Yes, Side::No}) EXPECT_EQ(parse_side(as_str(s)), s);
  // Only the exact text parses: another case, a trailing space or a lone first letter gives
  // nullopt.
  for (const char* text : {"yes", "No", "", "YES ", "Y"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_side(text), std::nullopt);
  }
}

TEST(KellyStake, Sizes) {
  struct Case {
    const char* name;
    double prob;
    double price;
    double want;
  };
  // Without the cap of 50 the first row would be 250 x 0.16 / 0.56 = 71.43. Price 1 would make the
  // divisor 1 - price zero, so it has to give no stake before any division counts.
  const Case cases[] = {
      {"capped at max stake", 0.60, 0.44, 50.0},
      {"below the cap", 0.50, 0.45, 22.727272727272727},   // 250 x 0.05 / 0.55
      {"cheap contract", 0.20, 0.10, 27.777777777777779},  // 250 x 0.1 / 0.9
      {"no edge", 0.44, 0.44, 0.0},
      {"negative edge", 0.30, 0.44, 0.0},
      {"price 0", 0.5, 0.0, 0.0},
      {"price 1", 1.0, 1.0, 0.0},
      {"price above 1", 2.0, 1.5, 0.0},
      {"NaN probability", kNaN, 0.44, 0.0},
      {"NaN price", 0.6, kNaN, 0.0},
  };
  const auto config = sizing_config();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT_NEAR fails on a NaN result, so the NaN rows pass only if the function returns a plain
    // 0 for them.
    EXPECT_NEAR(kelly_stake(config, c.prob, c.price), c.want, 1e-9);
  }
}

TEST(EvaluateSide, Signals) {
  struct Case {
    const char* name;
    Tweak tweak;
    Side side;
    double prob_yes;
    // Both quotes are for YES. A NO row is priced from the same pair as 1 - bid, with 1 - prob_yes
    // as its probability: bid 0.40 and prob_yes 0.20 give price 0.60, prob 0.80 and edge 0.20.
    std::optional<double> bid;
    std::optional<double> ask;
    std::optional<TopOfBook> depth;
    std::optional<Signal> want;
  };
  // The 33 shares at 0.44 limit a YES stake to 14.52.
  const TopOfBook book{{{0.38, 100.0}}, {{0.44, 33.0}}};
  const Tweak yes_off = [](config::Config& c) { c.enable_yes = false; };
  // Equality counts differently per bound: an edge equal to the threshold passes, an edge equal to
  // the cap is refused, and prices equal to the lowest entry price or 0.98 pass. The two edge rows
  // use 0.125 and 0.25, which doubles hold exactly, so rounding cannot move them off the bound.
  const Case cases[] = {
      {"YES capped at max stake", nullptr, Side::Yes, 0.60, 0.38, 0.44, std::nullopt,
       Signal{Side::Yes, 0.44, 0.60, 0.16, 50.0, 113.63636363636364}},
      {"YES capped by the ask depth", nullptr, Side::Yes, 0.60, 0.38, 0.44, book,
       Signal{Side::Yes, 0.44, 0.60, 0.16, 14.52, 33.0}},
      {"YES with no ask level in the depth", nullptr, Side::Yes, 0.60, 0.38, 0.44,
       TopOfBook{{{0.38, 100.0}}, std::nullopt},
       Signal{Side::Yes, 0.44, 0.60, 0.16, 50.0, 113.63636363636364}},
      {"NO priced off the YES bid", nullptr, Side::No, 0.20, 0.40, 0.46, std::nullopt,
       Signal{Side::No, 0.60, 0.80, 0.20, 50.0, 83.333333333333333}},
      {"NO capped by the bid depth", nullptr, Side::No, 0.20, 0.40, 0.46,
       TopOfBook{{{0.40, 10.0}}, {{0.46, 1.0}}}, Signal{Side::No, 0.60, 0.80, 0.20, 6.0, 10.0}},
      {"NO while YES is off", yes_off, Side::No, 0.20, 0.40, 0.46, std::nullopt,
       Signal{Side::No, 0.60, 0.80, 0.20, 50.0, 83.333333333333333}},
      {"edge just below the cap", nullptr, Side::Yes, 0.73, 0.38, 0.44, std::nullopt,
       Signal{Side::Yes, 0.44, 0.73, 0.29, 50.0, 113.63636363636364}},
      {"edge at the threshold", [](config::Config& c) { c.edge_threshold = 0.125; }, Side::Yes, 0.5,
       0.25, 0.375, std::nullopt, Signal{Side::Yes, 0.375, 0.5, 0.125, 50.0, 133.33333333333333}},
      {"price at the lowest entry price", nullptr, Side::Yes, 0.20, 0.05, 0.10, std::nullopt,
       Signal{Side::Yes, 0.10, 0.20, 0.10, 27.777777777777779, 277.77777777777779}},
      {"price at the 0.98 bound", [](config::Config& c) { c.edge_threshold = 0.01; }, Side::Yes,
       0.995, 0.97, 0.98, std::nullopt,
       Signal{Side::Yes, 0.98, 0.995, 0.015, 50.0, 51.020408163265309}},
      {"YES switched off", yes_off, Side::Yes, 0.60, 0.38, 0.44, std::nullopt, std::nullopt},
      {"edge 0.05 below threshold", nullptr, Side::Yes, 0.45, 0.38, 0.40, std::nullopt,
       std::nullopt},
      {"negative edge", nullptr, Side::Yes, 0.10, 0.38, 0.44, std::nullopt, std::nullopt},
      {"YES without quotes", nullptr, Side::Yes, 0.60, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {"YES without an ask", nullptr, Side::Yes, 0.60, 0.38, std::nullopt, book, std::nullopt},
      {"NO without a bid", nullptr, Side::No, 0.20, std::nullopt, 0.46, book, std::nullopt},
      {"edge 0.51 above the cap", nullptr, Side::Yes, 0.95, 0.38, 0.44, std::nullopt, std::nullopt},
      {"edge at the cap", [](config::Config& c) { c.edge_cap = 0.25; }, Side::Yes, 0.75, 0.25, 0.5,
       std::nullopt, std::nullopt},
      {"price below the lowest entry price", nullptr, Side::Yes, 0.25, 0.03, 0.05, std::nullopt,
       std::nullopt},
      {"price above 0.98", [](config::Config& c) { c.edge_threshold = 0.001; }, Side::Yes, 0.999,
       0.97, 0.985, std::nullopt, std::nullopt},
      {"NO price above 0.98", [](config::Config& c) { c.edge_threshold = 0.001; }, Side::No, 0.001,
       0.01, 0.05, std::nullopt, std::nullopt},
      {"locked book, YES", nullptr, Side::Yes, 0.60, 0.45, 0.45, std::nullopt, std::nullopt},
      {"locked book, NO", nullptr, Side::No, 0.20, 0.45, 0.45, std::nullopt, std::nullopt},
      {"crossed book, NO", nullptr, Side::No, 0.20, 0.46, 0.44, std::nullopt, std::nullopt},
      {"Kelly stake below one dollar", [](config::Config& c) { c.bankroll_usd = 5.0; }, Side::Yes,
       0.60, 0.38, 0.44, std::nullopt, std::nullopt},
      {"depth below one dollar", nullptr, Side::Yes, 0.60, 0.38, 0.44,
       TopOfBook{std::nullopt, {{0.44, 2.0}}}, std::nullopt},
      {"NaN probability", nullptr, Side::Yes, kNaN, 0.38, 0.44, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got =
        evaluate_side(sizing_config(c.tweak), c.side, c.prob_yes, c.bid, c.ask, c.depth);
    // Stops the test on a mismatch, because the lines below read both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->side, c.want->side);
    // Differences such as 0.60 - 0.44 are not exact in doubles, hence a tolerance instead of
    // equality.
    EXPECT_NEAR(got->price, c.want->price, 1e-12);
    EXPECT_NEAR(got->prob, c.want->prob, 1e-12);
    EXPECT_NEAR(got->edge, c.want->edge, 1e-12);
    EXPECT_NEAR(got->stake_usd, c.want->stake_usd, 1e-9);
    EXPECT_NEAR(got->shares, c.want->shares, 1e-9);
  }
}

}  // namespace
}  // namespace korrin::edge
