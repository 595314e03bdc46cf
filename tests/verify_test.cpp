// Forecast verification: probability scores, skill against the market with its bootstrap
// intervals, calibration and the Brier decomposition, and ensemble scores.

#include "korrin/verify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

namespace korrin::verify {
namespace {

using date::literals::operator""_y;

// Absorbs the rounding left by sums and quotients of small numbers. Results that must come out
// identical, such as bootstrap intervals and repeated seeded runs, are compared with EXPECT_EQ
// instead.
constexpr double kTight = 1e-12;

// Dates stay in March 2026, so a test that needs a second month writes its date out. Nothing
// checks the range here, which is why callers reduce their counters with a modulus first.
date::year_month_day day(unsigned d) { return 2026_y / date::March / date::day{d}; }

// An event on `target` whose four model columns say `model` and whose market says `market`.
EventCase event(std::string city, int lead, date::year_month_day target, std::size_t winner,
                std::vector<double> model, std::optional<std::vector<double>> market) {
  EventCase c;
  c.event_slug = city + "-event";
  c.city = city;
  // The station is the city's first letter plus STA, so Seoul gives SSTA. Two cities with the same
  // initial would fall into one group when rows are grouped by station.
  c.station = city.substr(0, 1) + "STA";
  c.kind = "highest";
  c.target_date = target;
  c.lead_days = lead;
  c.winner = winner;
  for (std::size_t i = 0; i < kModelColumns; ++i) c.probs[i] = model;
  // The market has its own slot beside the model columns filled above. Passing nullopt leaves the
  // case without a market, which takes it out of the market's scores and of every pairing with it.
  c.probs[static_cast<std::size_t>(Column::Market)] = std::move(market);
  return c;
}

// `n` copies of one event spread over the first `days` days of March.
std::vector<EventCase> events(std::size_t n, unsigned days, std::vector<double> model,
                              std::vector<double> market) {
  std::vector<EventCase> out;
  for (std::size_t i = 0; i < n; ++i) {
    // Cases go round the days in turn, so `n` must be at least `days` for all of them to be used:
    // ten cases on four days give 3, 3, 2 and 2. The winner is bucket 1, so a model of {0.2, 0.8}
    // puts 0.8 on the right answer.
    out.push_back(event("Paris", 1, day(1 + static_cast<unsigned>(i % days)), 1, model, market));
  }
  return out;
}

TEST(ProbabilityScores, HandWorkedEvents) {
  struct Case {
    const char* name;
    std::vector<double> p;
    std::size_t winner;
    double brier, rps, log;
    bool floored;
  };
  // Brier is the squared error summed over the buckets and divided by their number: 0.04 + 0.25 +
  // 0.09 = 0.38, over 3. RPS works on cumulative sums and divides by one less than the number of
  // buckets, so the single bucket needs its own answer of 0 where the formula would give 0 / 0.
  const Case cases[] = {
      // P = (0.2, 0.7, 1), O = (0, 1, 1): (0.04 + 0.09 + 0) / 2.
      {"three buckets, middle wins", {0.2, 0.5, 0.3}, 1, 0.38 / 3, 0.13 / 2, -std::log(0.5), false},
      // P = (0.2, 0.7, 1), O = (1, 1, 1): (0.64 + 0.09) / 2.
      {"three buckets, lowest wins", {0.2, 0.5, 0.3}, 0, 0.98 / 3, 0.73 / 2, -std::log(0.2), false},
      // P = (0.6, 1, 1), O = (0, 0, 1): (0.36 + 1) / 2; ln(0) becomes ln(1e-3).
      {"zero on the winner hits the floor",
       {0.6, 0.4, 0.0},
       2,
       1.52 / 3,
       1.36 / 2,
       -std::log(1e-3),
       true},
      {"just below the floor",
       {0.9995, 0.0005},
       1,
       0.9995 * 0.9995,
       0.9995 * 0.9995,
       -std::log(1e-3),
       true},
      {"certain and right", {0.0, 1.0, 0.0}, 1, 0.0, 0.0, 0.0, false},
      {"one bucket", {1.0}, 0, 0.0, 0.0, 0.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(brier(c.p, c.winner), c.brier, kTight);
    EXPECT_NEAR(rps(c.p, c.winner), c.rps, kTight);
    // The score carries a flag beside its value, because a probability of exactly 1e-3 and one
    // raised to it would otherwise look the same. Callers count the flags as floor hits.
    const LogScore log = log_score(c.p, c.winner);
    EXPECT_NEAR(log.value, c.log, kTight);
    EXPECT_EQ(log.floored, c.floored);
  }
}

TEST(ProbabilityScores, MarketDistributionNormalisesMids) {
  using Mids = std::vector<std::optional<double>>;
  const Mids overround{0.2, 0.3, 0.6};
  const auto got = market_distribution(overround);
  ASSERT_TRUE(got.has_value());
  // The sum before normalising is handed back as well, since the probabilities alone no longer
  // show it. Here 0.2 + 0.3 + 0.6 = 1.1, and the first bucket becomes 0.2 / 1.1, about 0.182.
  EXPECT_NEAR(got->raw_sum, 1.1, kTight);
  ASSERT_EQ(got->probs.size(), 3u);
  EXPECT_NEAR(got->probs[0], 0.2 / 1.1, kTight);
  EXPECT_NEAR(got->probs[2], 0.6 / 1.1, kTight);

  // One bad mid refuses the whole market; the rest is not normalised without it. {0.5, -0.1} still
  // has a positive sum of 0.4, so a check of the sum alone would let the negative mid through.
  const Mids refused[] = {{0.2, std::nullopt, 0.6}, {0.0, 0.0}, {0.5, -0.1}, {NAN, 0.5}, {}};
  for (const Mids& mids : refused) {
    EXPECT_FALSE(market_distribution(mids).has_value()) << mids.size() << " mids";
  }
}

TEST(Names, RoundTrip) {
  for (std::size_t c = 0; c < kColumns; ++c) {
    EXPECT_EQ(parse_column(column_name(static_cast<Column>(c))), static_cast<Column>(c));
  }
  // The round trip would pass under any consistent set of names, so one spelling is fixed
  // literally.
  EXPECT_STREQ(column_name(Column::FamilyCorrected), "family_corrected");
  for (const GroupBy g : {GroupBy::All, GroupBy::City, GroupBy::Kind, GroupBy::Lead, GroupBy::Month,
                          GroupBy::Station}) {
    EXPECT_EQ(parse_group_by(group_by_name(g)), g);
  }
  // An unknown name gives nullopt and no default. Matching is case-sensitive: "Market" is refused
  // although the market column exists.
  EXPECT_FALSE(parse_group_by("week").has_value());
  EXPECT_FALSE(parse_column("Market").has_value());
}

TEST(BlockBootstrap, IntervalsWithKnownAnswers) {
  struct Case {
    const char* name;
    // Each day holds the model's score total, the market's score total and the number of cases.
    // Skill is 1 minus the ratio of the two totals, and the mean difference is model minus market
    // per case, so a negative difference favours the model.
    std::vector<DayTotals> days;
    std::optional<double> skill, mean_diff;
    std::optional<Interval> skill_ci, diff_ci;
    bool skill_ci_known = true;  // false: the skill's interval is not worked out by hand
  };
  // In the first case the totals are 7.25 and 5.5 over 7 cases, so the difference is 1.75 / 7 =
  // 0.25 and the skill is negative. A market total of 0 leaves skill undefined, while the mean
  // difference still exists.
  const Case cases[] = {
      // Every case is worse by exactly 0.25 whatever its day: each resample's mean difference
      // is 0.25, so the interval has no width.
      {"constant difference",
       {{1.5, 1.0, 2}, {0.75, 0.5, 1}, {3.75, 3.0, 3}, {1.25, 1.0, 1}},
       1.0 - 7.25 / 5.5,
       0.25,
       std::nullopt,
       Interval{0.25, 0.25},
       false},
      {"model equals market",
       {{0.5, 0.5, 1}, {1.0, 1.0, 2}, {0.25, 0.25, 1}},
       0.0,
       0.0,
       Interval{0.0, 0.0},
       Interval{0.0, 0.0}},
      // Two days of one case each: resample means of the difference are -1, -0.5 and 0 with
      // probabilities 1/4, 1/2, 1/4, so the 5% and 95% points are the extremes. Skill of the
      // resamples: 1 (both days the first), 0.5, 0.
      {"two days",
       {{0.0, 1.0, 1}, {1.0, 1.0, 1}},
       0.5,
       -0.5,
       Interval{0.0, 1.0},
       Interval{-1.0, 0.0}},
      {"perfect market: no skill",
       {{0.5, 0.0, 1}, {0.5, 0.0, 1}},
       std::nullopt,
       0.5,
       std::nullopt,
       Interval{0.5, 0.5}},
      // A resample of only the empty day says nothing and is left out, not counted as 0/0.
      {"a day without cases",
       {{0.5, 1.0, 1}, {0.0, 0.0, 0}},
       0.5,
       -0.5,
       Interval{0.5, 0.5},
       Interval{-0.5, -0.5}},
      {"no cases", {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh generator for each case keeps the results independent of the table's order, so a
    // case can be added without changing the resamples of the others.
    std::mt19937_64 rng(7);
    const Skill got = block_bootstrap(c.days, Options{}, rng);
    // Presence is asserted before the value is read: a missing expectation must meet a missing
    // result, and dereferencing an empty optional would be undefined.
    ASSERT_EQ(got.skill.has_value(), c.skill.has_value());
    if (c.skill) {
      EXPECT_NEAR(*got.skill, *c.skill, kTight);
    }
    ASSERT_EQ(got.mean_diff.has_value(), c.mean_diff.has_value());
    if (c.mean_diff) {
      EXPECT_NEAR(*got.mean_diff, *c.mean_diff, kTight);
    }
    // Intervals compare exactly: they are order statistics of resampled means.
    if (c.skill_ci_known) {
      EXPECT_EQ(got.skill_ci, c.skill_ci);
    }
    EXPECT_EQ(got.diff_ci, c.diff_ci);
  }
}

TEST(BlockBootstrap, SeededAndWithoutResamples) {
  std::vector<DayTotals> days;
  // The model's daily score cycles through 0.0 to 0.6 against a constant 0.3, so the differences
  // vary from day to day and the interval has real width. Over the 30 days the mean difference is
  // 8.5 / 30 - 0.3, about -0.017.
  for (int d = 0; d < 30; ++d) days.push_back({0.1 * (d % 7), 0.3, 1});
  std::mt19937_64 a(11);
  std::mt19937_64 b(11);
  const Skill first = block_bootstrap(days, Options{}, a);
  EXPECT_EQ(first, block_bootstrap(days, Options{}, b));
  ASSERT_TRUE(first.diff_ci.has_value());
  EXPECT_LT(first.diff_ci->lo, *first.mean_diff);
  EXPECT_GT(first.diff_ci->hi, *first.mean_diff);
  // A wider level gives a wider interval over the same resamples.
  std::mt19937_64 c(11);
  Options wide;
  // Generator `c` starts from the same seed as `a`, so only the quantiles move. The bounds are
  // compared with <= and >= because two levels may pick the same order statistic.
  wide.level = 0.99;
  const Skill wider = block_bootstrap(days, wide, c);
  EXPECT_LE(wider.diff_ci->lo, first.diff_ci->lo);
  EXPECT_GE(wider.diff_ci->hi, first.diff_ci->hi);

  Options none;
  none.resamples = 0;
  // Generator `a` has already been advanced by the first call. That does not matter here: the
  // point figures come from the day totals and not from the resamples, so they must equal the
  // earlier ones exactly.
  const Skill point = block_bootstrap(days, none, a);
  EXPECT_EQ(point.mean_diff, first.mean_diff);
  EXPECT_EQ(point.skill, first.skill);
  EXPECT_FALSE(point.diff_ci.has_value());
  EXPECT_FALSE(point.skill_ci.has_value());
}

TEST(ScoreRows, GroupsSortedByKey) {
  struct Case {
    GroupBy by;
    std::vector<std::string> keys;
  };
  // The input is out of order under each key that splits it by city, station or lead. Three cases
  // are too few to score, yet each group still gets its row.
  std::vector<EventCase> cases = {
      event("Seoul", 10, day(3), 0, {0.5, 0.5}, std::nullopt),
      event("Ankara", 2, day(1), 0, {0.5, 0.5}, std::nullopt),
      event("Seoul", 1, 2026_y / date::April / 2, 0, {0.5, 0.5}, std::nullopt),
  };
  cases[1].kind = "lowest";
  const Case table[] = {
      {GroupBy::All, {"all"}},
      {GroupBy::City, {"Ankara", "Seoul"}},
      {GroupBy::Kind, {"highest", "lowest"}},
      {GroupBy::Lead, {"1", "2", "10"}},  // numerically, not as text
      {GroupBy::Month, {"2026-03", "2026-04"}},
      {GroupBy::Station, {"ASTA", "SSTA"}},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(group_by_name(c.by));
    std::vector<std::string> got;
    for (const ScoreRow& row : score_rows(cases, c.by, Options{})) got.push_back(row.key);
    EXPECT_EQ(got, c.keys);
  }
}

TEST(ScoreRows, MinimumCounts) {
  struct Case {
    const char* name;
    std::size_t n;
    unsigned days;
    Sample row, skill;
    bool scores, point_skill, intervals;
  };
  // The two limits act separately. Nine cases fail the case count, which withholds scores and
  // skill alike. Ten cases on four days pass it and keep their point skill, but lose the
  // intervals, because the bootstrap resamples whole days and needs five of them.
  const Case cases[] = {
      {"nine cases", 9, 9, Sample::TooFewCases, Sample::TooFewCases, false, false, false},
      {"ten cases on four days", 10, 4, Sample::Enough, Sample::TooFewDays, true, true, false},
      {"ten cases on five days", 10, 5, Sample::Enough, Sample::Enough, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rows =
        score_rows(events(c.n, c.days, {0.3, 0.7}, {0.4, 0.6}), GroupBy::All, Options{});
    ASSERT_EQ(rows.size(), 1u);
    const ScoreRow& row = rows[0];
    // The counts are filled in even when the sample is too small, so a reader can see why the
    // scores are missing.
    EXPECT_EQ(row.n, c.n);
    EXPECT_EQ(row.days, c.days);
    EXPECT_EQ(row.sample, c.row);
    for (const ColumnScores& s : row.scores) {
      EXPECT_EQ(s.brier.has_value(), c.scores);
      EXPECT_EQ(s.rps.has_value(), c.scores);
      EXPECT_EQ(s.log.has_value(), c.scores);
    }
    for (const ColumnSkill& s : row.skill) {
      // Skill has its own sample verdict, apart from the row's, since it is judged on the cases
      // paired with the market and also on their days.
      EXPECT_EQ(s.sample, c.skill);
      for (const Skill& k : s.by_score) {
        EXPECT_EQ(k.skill.has_value(), c.point_skill);
        EXPECT_EQ(k.mean_diff.has_value(), c.point_skill);
        EXPECT_EQ(k.skill_ci.has_value(), c.intervals);
        EXPECT_EQ(k.diff_ci.has_value(), c.intervals);
      }
    }
  }
}

TEST(ScoreRows, MeansPairingAndSkill) {
  // Thirteen cases on six days; the market is absent on two of them, the raw column on one.
  std::vector<EventCase> cases = events(13, 6, {0.2, 0.8}, {0.4, 0.6});
  cases[0].probs[static_cast<std::size_t>(Column::Market)].reset();
  // The winner is bucket 1, which a vector of one bucket does not have. The case must count as
  // having no market, not be read past its end.
  cases[1].probs[static_cast<std::size_t>(Column::Market)] = std::vector<double>{0.5};  // short
  cases[2].probs[static_cast<std::size_t>(Column::Raw)].reset();
  // This puts zero on the winning bucket, so exactly one of the family column's thirteen log
  // scores hits the floor.
  cases[3].probs[static_cast<std::size_t>(Column::Family)] = std::vector<double>{1.0, 0.0};
  for (auto& c : cases) c.market_sum = 1.04;
  // The mean must leave this case out. Counting it as zero would give 12 * 1.04 / 13 = 0.96 where
  // 1.04 is expected.
  cases[4].market_sum.reset();

  const auto rows = score_rows(cases, GroupBy::All, Options{});
  ASSERT_EQ(rows.size(), 1u);
  const ScoreRow& row = rows[0];
  const auto& raw = row.scores[static_cast<std::size_t>(Column::Raw)];
  const auto& market = row.scores[static_cast<std::size_t>(Column::Market)];
  const auto& family = row.scores[static_cast<std::size_t>(Column::Family)];
  // Each column is averaged over the cases it has itself: 13 - 1 for raw and 13 - 2 for the
  // market. The two means therefore cover different cases, and skill cannot be taken from them.
  EXPECT_EQ(raw.n, 12u);
  EXPECT_EQ(market.n, 11u);
  ASSERT_TRUE(raw.brier && market.brier && family.log);
  EXPECT_NEAR(*raw.brier, 0.04, kTight);  // (0.2^2 + 0.2^2) / 2
  EXPECT_NEAR(*market.brier, 0.16, kTight);
  EXPECT_NEAR(*market.rps, 0.16, kTight);
  EXPECT_EQ(family.floor_hits, 1u);
  // The floored case stays in the mean at -ln(1e-3), about 6.9, beside twelve at -ln(0.8), about
  // 0.22.
  EXPECT_NEAR(*family.log, (12 * -std::log(0.8) - std::log(1e-3)) / 13, kTight);
  ASSERT_TRUE(row.mean_market_sum.has_value());
  EXPECT_NEAR(*row.mean_market_sum, 1.04, kTight);

  // Raw is paired with the market on the ten cases that have both, all alike: skill
  // 1 - 0.04 / 0.16 on Brier, and every resample agrees.
  const ColumnSkill& raw_skill = row.skill[static_cast<std::size_t>(Column::Raw)];
  // Cases 0 to 2 drop out, and the ten left, 3 to 12, still touch all six days. That meets both
  // minimums, so intervals are due.
  EXPECT_EQ(raw_skill.n, 10u);
  EXPECT_EQ(raw_skill.days, 6u);
  const Skill& b = raw_skill.by_score[static_cast<std::size_t>(Score::Brier)];
  ASSERT_TRUE(b.skill && b.skill_ci && b.diff_ci);
  EXPECT_NEAR(*b.skill, 0.75, kTight);
  EXPECT_NEAR(b.skill_ci->lo, 0.75, kTight);
  EXPECT_NEAR(b.skill_ci->hi, 0.75, kTight);
  // A paired difference per case, model minus market: 0.04 - 0.16.
  EXPECT_NEAR(*b.mean_diff, -0.12, kTight);
}

TEST(ScoreRows, ModelEqualToMarketHasZeroSkillAndZeroWidth) {
  std::vector<EventCase> cases;
  std::mt19937_64 rng(3);
  // Keeping `p` away from 0 and 1 makes each market score positive, so no resample can have a
  // market total of 0, which would leave skill undefined.
  std::uniform_real_distribution<double> u(0.05, 0.95);
  for (unsigned i = 0; i < 40; ++i) {
    const double p = u(rng);
    cases.push_back(event("Lima", 1, day(1 + i % 8), i % 2, {p, 1 - p}, std::vector{p, 1 - p}));
  }
  const auto rows = score_rows(cases, GroupBy::Lead, Options{});
  ASSERT_EQ(rows.size(), 1u);
  for (const ColumnSkill& s : rows[0].skill) {
    SCOPED_TRACE(column_name(s.column));
    for (const Skill& k : s.by_score) {
      // Exact zeros are right here: both sides score the same numbers, so their totals agree to
      // the last bit and 1 - x / x has no rounding left in it.
      EXPECT_EQ(k.skill, 0.0);
      EXPECT_EQ(k.skill_ci, (Interval{0.0, 0.0}));
      EXPECT_EQ(k.mean_diff, 0.0);
      EXPECT_EQ(k.diff_ci, (Interval{0.0, 0.0}));
    }
  }
}

TEST(Calibration, ProbabilityBins) {
  // A bin includes its lower edge, so 0.1 belongs to bin 1. The exception is 1.0, which joins the
  // last bin, as scaling by ten would put it one past the end.
  const std::pair<double, std::size_t> cases[] = {
      {0.0, 0}, {0.05, 0}, {0.0999, 0}, {0.1, 1}, {0.35, 3}, {0.95, 9}, {0.999, 9}, {1.0, 9},
  };
  for (const auto& [p, bin] : cases) EXPECT_EQ(probability_bin(p), bin) << p;
}

TEST(Calibration, BinomialBands) {
  struct Case {
    std::size_t count;
    double p;
    Interval want;
  };
  // Binomial(10, 0.5): P(K <= 1) = 0.0107, P(K <= 2) = 0.0547, P(K <= 7) = 0.9453,
  // P(K <= 8) = 0.9893. One forecast of p: P(K = 0) = 1 - p.
  const Case cases[] = {
      {1, 0.35, {0.0, 1.0}}, {1, 0.03, {0.0, 0.0}}, {1, 0.97, {1.0, 1.0}},
      {10, 0.5, {0.2, 0.8}}, {10, 0.0, {0.0, 0.0}}, {10, 1.0, {1.0, 1.0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(binomial_band(c.count, c.p), c.want) << c.count << " at " << c.p;
  }
  // Above the exact range: p -+ 1.6449 * sqrt(p (1 - p) / n), and it meets the exact band.
  const Interval normal = binomial_band(10000, 0.5);
  EXPECT_NEAR(normal.lo, 0.5 - 1.6448536 * 0.005, 1e-6);
  EXPECT_NEAR(normal.hi, 0.5 + 1.6448536 * 0.005, 1e-6);
  // These two counts lie on either side of the change of method. A band that jumped here would
  // make neighbouring bins look different for no reason in the data.
  const Interval exact = binomial_band(kExactBandMaxCount, 0.2);
  const Interval approx = binomial_band(kExactBandMaxCount + 1, 0.2);
  EXPECT_NEAR(exact.lo, approx.lo, 1e-3);
  EXPECT_NEAR(exact.hi, approx.hi, 1e-3);
}

TEST(Calibration, BinWithOneForecast) {
  const BinaryForecast one[] = {{0.35, true}};
  const Reliability r = reliability(one);
  EXPECT_EQ(r.pairs, 1u);
  for (std::size_t b = 0; b < kBins; ++b) {
    SCOPED_TRACE(b);
    EXPECT_NEAR(r.bins[b].lo, 0.1 * static_cast<double>(b), kTight);
    EXPECT_EQ(r.bins[b].count, b == 3 ? 1u : 0u);
    EXPECT_EQ(r.bins[b].mean_forecast.has_value(), b == 3);
  }
  const ReliabilityBin& bin = r.bins[3];
  // With one pair, its bin holds the whole sample, and the other bins have a count of 0 and no
  // mean, where dividing would give 0 / 0.
  EXPECT_EQ(bin.share, 1.0);
  EXPECT_NEAR(*bin.mean_forecast, 0.35, kTight);
  EXPECT_EQ(bin.observed_frequency, 1.0);
  EXPECT_EQ(bin.band, (Interval{0.0, 1.0}));
  ASSERT_TRUE(r.decomposition.has_value());
  const BrierDecomposition& d = *r.decomposition;
  EXPECT_NEAR(d.brier, 0.65 * 0.65, kTight);
  EXPECT_NEAR(d.reliability, 0.65 * 0.65, kTight);
  // Resolution compares the bin's observed frequency with the overall one, and both are 1 here.
  // Uncertainty is 1 * (1 - 1) = 0, and a single forecast cannot differ from its bin's mean, so
  // the whole Brier score of 0.4225 is reliability.
  EXPECT_EQ(d.resolution, 0.0);
  EXPECT_EQ(d.uncertainty, 0.0);
  EXPECT_EQ(d.within_bin_variance, 0.0);
  EXPECT_EQ(d.within_bin_covariance, 0.0);

  // No pairs means no decomposition at all, since each of its terms is a mean over the pairs.
  EXPECT_FALSE(reliability({}).decomposition.has_value());
}

TEST(Calibration, DecompositionAddsUpToTheBrierScore) {
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // The small sizes leave most bins empty or with one forecast, the large one fills them. The
  // identity has to hold for all of them.
  for (const std::size_t n : {1u, 2u, 7u, 100u, 5000u}) {
    for (int trial = 0; trial < 20; ++trial) {
      SCOPED_TRACE(n);
      std::vector<BinaryForecast> f;
      double brier_sum = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        // Every fourth forecast on a bin edge or at 0 and 1, the rest anywhere.
        double p = i % 4 == 0 ? 0.1 * static_cast<double>(rng() % 11) : u(rng);
        // Events happen with probability 0.1 to 0.9 while forecasts run from 0 to 1, so the
        // forecasts are miscalibrated and the reliability term is put to work. Even a forecast of
        // 0 or 1 is sometimes wrong.
        const bool o = u(rng) < p * 0.8 + 0.1;
        f.push_back({p, o});
        brier_sum += (p - o) * (p - o);
      }
      const auto d = reliability(f).decomposition;
      ASSERT_TRUE(d.has_value());
      EXPECT_NEAR(d->brier, brier_sum / static_cast<double>(n), kTight);
      // Reliability, resolution and uncertainty alone add up to the Brier score only when all
      // forecasts in a bin are equal. The two within-bin terms make up for replacing each forecast
      // by its bin's mean.
      EXPECT_NEAR(d->reliability - d->resolution + d->uncertainty + d->within_bin_variance -
                      d->within_bin_covariance,
                  d->brier, kTight);
    }
  }
}

TEST(Calibration, PairsOfAColumn) {
  std::vector<EventCase> cases = {event("Oslo", 1, day(1), 2, {0.1, 0.3, 0.6}, std::nullopt),
                                  event("Oslo", 1, day(2), 0, {0.5, 0.5}, std::vector{0.9, 0.1})};
  const auto raw = binary_forecasts(cases, Column::Raw);
  // One pair per bucket, in the order of cases and then buckets. The two cases have different
  // bucket counts, which is allowed, and give 3 + 2 pairs.
  const std::vector<BinaryForecast> want = {
      {0.1, false}, {0.3, false}, {0.6, true}, {0.5, true}, {0.5, false}};
  EXPECT_EQ(raw, want);
  EXPECT_EQ(binary_forecasts(cases, Column::Market).size(), 2u);
  // The same pairs visited in place.
  Reliability copied = reliability(raw);
  // Bare pairs do not say which column they came from, so the column is set by hand before the
  // whole structs are compared.
  copied.column = Column::Raw;
  EXPECT_EQ(reliability(cases, Column::Raw), copied);
}

TEST(Ensemble, CrpsOfSmallEnsembles) {
  struct Case {
    const char* name;
    std::vector<double> members;
    double obs, fair, plain;
  };
  // The fair form divides the sum over member pairs by 2M(M - 1), the plain one by 2M². With one
  // member the fair divisor is 0, so that case needs its own answer. Some members are listed out
  // of order on purpose: the result must not depend on it.
  const Case cases[] = {
      // One member: both are the absolute error.
      {"one member", {5.0}, 2.5, 2.5, 2.5},
      // Mean |x - y| = 1, sum_ij |x_i - x_j| = 4: fair 1 - 4/4, plain 1 - 4/8.
      {"two members around the observation", {3.0, 1.0}, 2.0, 0.0, 0.5},
      // Mean |x - y| = 2: fair 2 - 1, plain 2 - 0.5 (the empirical CDF's integral:
      // 0.25 * 2 + 1 * 1).
      {"two members below the observation", {0.0, 2.0}, 3.0, 1.0, 1.5},
      // Mean |x - y| = 2/3, sum_ij = 8: fair 2/3 - 8/12, plain 2/3 - 8/18.
      {"three members", {2.0, 3.0, 1.0}, 2.0, 0.0, 2.0 / 9},
      {"identical members", {1.0, 1.0, 1.0}, 4.0, 3.0, 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(crps_fair(c.members, c.obs), c.fair, kTight);
    EXPECT_NEAR(crps_plain(c.members, c.obs), c.plain, kTight);
  }
}

TEST(Ensemble, RanksAndTies) {
  const std::vector<double> members = {3.0, 1.0, 2.0};
  std::mt19937_64 rng(1);
  // The rank is the number of members below the observation, so M members give ranks 0 to M: 1.5
  // has only the 1.0 below it.
  EXPECT_EQ(rank(members, 0.0, rng), 0u);
  EXPECT_EQ(rank(members, 1.5, rng), 1u);
  EXPECT_EQ(rank(members, 9.0, rng), 3u);
  // An observation equal to every member takes each rank 0..3 about equally often.
  const std::vector<double> same = {2.0, 2.0, 2.0};
  std::array<int, 4> seen{};
  // `at` throws if a rank above 3 ever appears, where plain indexing would write outside the
  // array. With 4000 draws the standard deviation of each count is about 27, so the margin of 150
  // is generous, and the fixed seed makes the outcome repeatable.
  for (int i = 0; i < 4000; ++i) ++seen.at(rank(same, 2.0, rng));
  for (const int count : seen) EXPECT_NEAR(count, 1000, 150);
  // One tie among others: rank 1 or 2.
  for (int i = 0; i < 50; ++i) {
    const std::size_t r = rank(members, 2.0, rng);
    // One member lies below 2.0 and one equals it, so the rank is 1 plus a random 0 or 1.
    EXPECT_TRUE(r == 1 || r == 2) << r;
  }
}

// Two-member ensembles x -+ 1 whose observation is x + 2 or x - 2 in turn.
std::vector<EnsembleCase> spread_cases(std::size_t n, std::string model) {
  std::vector<EnsembleCase> out;
  for (std::size_t i = 0; i < n; ++i) {
    EnsembleCase c;
    // Stations alternate with each case, while the sign of the error below changes every second
    // case. Each station thus sees errors of both signs and not just one.
    c.station = i % 2 == 0 ? "KLGA" : "EGLL";
    c.kind = "highest";
    c.target_date = day(1 + static_cast<unsigned>(i % 28));
    c.lead_days = 1;
    c.model = model;
    const double x = 10.0 + static_cast<double>(i);
    // Only the raw members are filled. The corrected ones stay empty until a test sets them.
    c.raw = {x - 1.0, x + 1.0};
    c.observed = (i / 2) % 2 == 0 ? x + 2.0 : x - 2.0;
    out.push_back(c);
  }
  return out;
}

TEST(Ensemble, RowsOfTwoMemberEnsembles) {
  const auto cases = spread_cases(20, "gfs");
  const auto rows = ensemble_rows(cases, GroupBy::All, Options{});
  ASSERT_EQ(rows.size(), 1u);
  const EnsembleScores& s = rows[0].raw;
  EXPECT_EQ(s.n, 20u);
  EXPECT_EQ(s.sample, Sample::Enough);
  EXPECT_NEAR(*s.crps, 1.0, kTight);  // mean |x - y| = 2, less 4 / (2 * 2 * 1)
  // Twenty cases give ten errors of +2 and ten of -2 from the ensemble mean. They cancel in the
  // bias but not in the absolute or squared error.
  EXPECT_NEAR(*s.bias, 0.0, kTight);
  EXPECT_NEAR(*s.mae, 2.0, kTight);
  EXPECT_NEAR(*s.rmse, 2.0, kTight);
  // Member variance 2, times (M + 1) / M = 3/2, against an error of 2.
  EXPECT_NEAR(*s.spread_skill, std::sqrt(3.0) / 2.0, kTight);
  // The observation always lies outside both members, so ranks 0 and 2 share the cases and the
  // middle rank stays empty. Two members give three slots.
  EXPECT_EQ(s.rank_histogram, (std::vector<std::size_t>{10, 0, 10}));
  // PIT (0 + 0.5) / 3 in bin 1, (2 + 0.5) / 3 in bin 8.
  std::array<std::size_t, kBins> pit{};
  pit[1] = 10;
  pit[8] = 10;
  EXPECT_EQ(s.pit_histogram, pit);
  // Raw and corrected members are counted and judged separately, so cases without corrected
  // members leave that side short while the raw side is scored.
  EXPECT_EQ(rows[0].corrected.n, 0u);
  EXPECT_EQ(rows[0].corrected.sample, Sample::TooFewCases);
  EXPECT_FALSE(rows[0].corrected.crps.has_value());
}

TEST(Ensemble, RowsByModelAndGroup) {
  auto cases = spread_cases(22, "icon");
  // The models are appended against alphabetical order, so the expected order of model first and
  // station second can only come from sorting.
  for (const auto& c : spread_cases(9, "ecmwf")) cases.push_back(c);
  // Case 0 belongs to KLGA. Its three corrected members form a sample of one on that side and
  // leave its raw count at 11.
  cases[0].corrected = {1.0, 2.0, 3.0};  // a different member count
  // A single NaN member drops the whole ensemble and not just that member. Case 1 is an EGLL one,
  // hence 10 there.
  cases[1].raw = {NAN, 1.0};             // left out
  const auto rows = ensemble_rows(cases, GroupBy::Station, Options{});
  std::vector<std::pair<std::string, std::string>> keys;
  for (const auto& r : rows) keys.emplace_back(r.model, r.key);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"ecmwf", "EGLL"}, {"ecmwf", "KLGA"}, {"icon", "EGLL"}, {"icon", "KLGA"}};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(rows[0].raw.sample, Sample::TooFewCases);  // four cases
  EXPECT_FALSE(rows[0].raw.crps.has_value());
  EXPECT_EQ(rows[2].raw.n, 10u);  // one of eleven left out
  EXPECT_EQ(rows[3].raw.n, 11u);
  EXPECT_EQ(rows[3].corrected.n, 1u);
  // Seeded: the same input gives the same rows.
  EXPECT_EQ(rows, ensemble_rows(cases, GroupBy::Station, Options{}));
}

// Members may come in any order; sorted ones skip the sort. Ties with the observation draw
// from the generator in both cases, so the ranks must agree too.
TEST(Ensemble, MemberOrderDoesNotChangeTheRows) {
  auto sorted = spread_cases(24, "gfs");
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const double x = sorted[i].observed;
    // Two raw members and two corrected ones equal the observation. Raw ranks are then drawn from
    // 2 to 4 and corrected ones from 1 to 3, so a different number or order of draws would show in
    // the histograms. The 24 cases leave twelve per station, enough for the scores to be filled
    // in.
    sorted[i].raw = {x - 3.0, x - 1.0, x, x, x + 0.5, x + 2.0};
    sorted[i].corrected = {x - 2.0, x, x, x + 1.0};
  }
  auto shuffled = sorted;
  for (auto& c : shuffled) {
    std::reverse(c.raw.begin(), c.raw.end());
    // Moving the last of the four to the front gives x + 1, x - 2, x, x, which is neither
    // ascending nor descending. The reversal above covers the descending case.
    std::rotate(c.corrected.begin(), c.corrected.begin() + 3, c.corrected.end());
  }
  EXPECT_EQ(ensemble_rows(sorted, GroupBy::Station, Options{}),
            ensemble_rows(shuffled, GroupBy::Station, Options{}));
}

TEST(Ensemble, MixedMemberCountsGiveOnlyThePit) {
  auto cases = spread_cases(12, "gfs");
  // Rank histograms of two and three members have three and four slots and cannot be added up. The
  // PIT turns each rank into a fraction first, so all twelve cases still fit in one histogram.
  cases[5].raw = {10.0, 11.0, 12.0};
  const auto rows = ensemble_rows(cases, GroupBy::Lead, Options{});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].raw.rank_histogram.empty());
  const auto& pit = rows[0].raw.pit_histogram;
  EXPECT_EQ(std::accumulate(pit.begin(), pit.end(), std::size_t{0}), 12u);
}

TEST(Report, HoldsEveryPart) {
  const auto cases = events(12, 6, {0.2, 0.8}, {0.4, 0.6});
  const auto ensembles = spread_cases(10, "gfs");
  const Report r = verify(cases, ensembles, GroupBy::City);
  EXPECT_EQ(r.group_by, GroupBy::City);
  EXPECT_EQ(r.cases, 12u);
  EXPECT_EQ(r.ensemble_cases, 10u);
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0].key, "Paris");
  // Grouped by city, the ensembles still make a single row, although spread_cases uses two
  // stations.
  ASSERT_EQ(r.ensembles.size(), 1u);
  for (std::size_t c = 0; c < kColumns; ++c) {
    EXPECT_EQ(r.reliability[c].column, static_cast<Column>(c));
    // Twelve cases of two buckets give 24 pairs in each column. The market's halves fall into
    // different bins, 0.4 in bin 4 and 0.6 in bin 6.
    EXPECT_EQ(r.reliability[c].pairs, 24u);
  }
  EXPECT_EQ(r.reliability[4].bins[4].count, 12u);  // the market's 0.4
  // A second call must give the same report, so no random state may carry over from one call to
  // the next.
  EXPECT_EQ(r, verify(cases, ensembles, GroupBy::City));
}

}  // namespace
}  // namespace korrin::verify
