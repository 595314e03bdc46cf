// Probability scores of bucket forecasts, their grouping into rows, and skill against the
// market with a block bootstrap over target dates.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "verify.h"
#include "verify/common.h"

namespace korrin::verify {
namespace detail {

// Scores bucket forecasts per case, averages them per group, and compares model columns with the
// market column. score_rows splits the cases by group key, orders each group by target date,
// scores each case in each column and passes the result to score_row. That averages the columns
// and pairs each model column with the market; the paired scores are summed per date, and
// block_bootstrap resamples those dates for its intervals. Date order is essential: a new day is
// counted wherever the day number differs from the previous one, so unsorted cases would split one
// date into several.
std::string month_key(date::year_month_day ymd) {
  return fmt::format("{:04}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()));
}

// The result points into `c` and is valid only while that case lives. Null means no forecast, a
// non-finite probability, or too few buckets to contain the winner: with 3 probabilities, winner 3
// is refused. The scoring functions index p[winner] without a check and rely on this.
const std::vector<double>* usable_probs(const EventCase& c, Column column) {
  const auto& probs = c.probs[static_cast<std::size_t>(column)];
  if (!probs || probs->size() <= c.winner) return nullptr;
  for (const double p : *probs) {
    if (!std::isfinite(p)) return nullptr;
  }
  return &*probs;
}

}  // namespace detail

namespace {

// The three scores of one case in one column, indexed by Score.
struct CaseScores {
  std::array<double, kScores> value{};
  bool floored = false;
};

// An unusable column yields nullopt, not zeros, because a Brier score of 0 would enter the
// averages as a perfect forecast.
std::optional<CaseScores> case_scores(const EventCase& c, Column column) {
  const std::vector<double>* p = detail::usable_probs(c, column);
  if (p == nullptr) return std::nullopt;
  const LogScore log = log_score(*p, c.winner);
  CaseScores s;
  s.value[static_cast<std::size_t>(Score::Brier)] = brier(*p, c.winner);
  s.value[static_cast<std::size_t>(Score::Rps)] = rps(*p, c.winner);
  s.value[static_cast<std::size_t>(Score::Log)] = log.value;
  s.floored = log.floored;
  return s;
}

// The value at quantile q of `values` (linear interpolation between order statistics, as
// numpy's default). Reorders `values`. REQUIRES: values not empty.
double quantile(std::vector<double>& values, double q) {
  // The fractional rank of the quantile: 5 values and q = 0.25 give h = 1, the second smallest
  // exactly; q = 0.3 gives h = 1.2, a fifth of the way from the second to the third.
  const double h = q * static_cast<double>(values.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(h));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(lo), values.end());
  const double a = values[lo];
  if (lo + 1 >= values.size()) return a;
  // nth_element leaves nothing smaller than values[lo] behind it, so the minimum of that tail is
  // the next order statistic and no full sort is needed.
  const double b =
      *std::min_element(values.begin() + static_cast<std::ptrdiff_t>(lo) + 1, values.end());
  return a + (h - static_cast<double>(lo)) * (b - a);
}

// Cuts equal tails: level 0.95 gives the quantiles 0.025 and 0.975. `values` must not be empty.
// Both calls reorder the same vector, which does not change the result of either.
Interval percentile_interval(std::vector<double>& values, double level) {
  const double tail = (1.0 - level) / 2.0;
  return Interval{quantile(values, tail), quantile(values, 1.0 - tail)};
}

// The cases of one group, with their scores per column, ordered by target date.
struct GroupCases {
  std::vector<long long> day;                                           // per case
  std::vector<std::array<std::optional<CaseScores>, kColumns>> scores;  // per case
  std::vector<std::optional<double>> market_sum;                        // per case
};

// Counts changes between neighbours, so equal days must be adjacent: 5, 5, 7 gives 2.
std::size_t distinct_days(const std::vector<long long>& sorted_days) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < sorted_days.size(); ++i) {
    if (i == 0 || sorted_days[i] != sorted_days[i - 1]) ++n;
  }
  return n;
}

// Averages only the cases usable in this column, so `n` and `days` can be lower than the row's and
// can differ between columns.
ColumnScores column_scores(const GroupCases& g, Column column, const Options& options) {
  const auto col = static_cast<std::size_t>(column);
  ColumnScores out;
  std::array<double, kScores> sum{};
  long long last_day = 0;
  for (std::size_t i = 0; i < g.day.size(); ++i) {
    const auto& s = g.scores[i][col];
    if (!s) continue;
    // The test for the first usable case is needed because last_day starts at 0, which may itself
    // be a real day number.
    if (out.n == 0 || g.day[i] != last_day) ++out.days;
    last_day = g.day[i];
    ++out.n;
    for (std::size_t k = 0; k < kScores; ++k) sum[k] += s->value[k];
    if (s->floored) ++out.floor_hits;
  }
  // The separate test for zero prevents a division by zero when min_cases is 0. The counts stay
  // filled on this return; only the averages are left unset.
  if (out.n < options.min_cases || out.n == 0) {
    out.sample = Sample::TooFewCases;
    return out;
  }
  const auto n = static_cast<double>(out.n);
  out.brier = sum[static_cast<std::size_t>(Score::Brier)] / n;
  out.rps = sum[static_cast<std::size_t>(Score::Rps)] / n;
  out.log = sum[static_cast<std::size_t>(Score::Log)] / n;
  return out;
}

// Uses only cases where both this column and the market have scores, so both sides are compared on
// identical cases.
ColumnSkill column_skill(const GroupCases& g, Column column, std::string_view key,
                         const Options& options) {
  const auto col = static_cast<std::size_t>(column);
  const auto market = static_cast<std::size_t>(Column::Market);
  ColumnSkill out;
  out.column = column;
  // Day totals per score, one entry per target date with paired cases (cases are by date).
  std::array<std::vector<DayTotals>, kScores> days;
  long long last_day = 0;
  for (std::size_t i = 0; i < g.day.size(); ++i) {
    const auto& m = g.scores[i][col];
    const auto& k = g.scores[i][market];
    if (!m || !k) continue;
    // A new date opens an entry in the vector of every score at once. The vectors therefore keep
    // equal length, and days[0] can stand for all of them when days are counted.
    if (out.n == 0 || g.day[i] != last_day) {
      for (auto& d : days) d.emplace_back();
    }
    last_day = g.day[i];
    ++out.n;
    for (std::size_t s = 0; s < kScores; ++s) {
      days[s].back().model += m->value[s];
      days[s].back().market += k->value[s];
      ++days[s].back().n;
    }
  }
  out.days = days[0].size();
  if (out.n < options.min_cases || out.n == 0) {
    out.sample = Sample::TooFewCases;
    return out;
  }
  // A copy, so that switching off resampling here leaves the caller's options intact for the other
  // columns and groups.
  Options run = options;
  if (out.days < options.min_days) {
    out.sample = Sample::TooFewDays;
    run.resamples = 0;  // point estimates only
  }
  for (std::size_t s = 0; s < kScores; ++s) {
    // Each column and score gets its own generator, so its draws do not depend on how many were
    // made before. The index is unique per pair: with three scores, column 1 and score 2 give 5.
    std::mt19937_64 rng = detail::seeded(options.seed, key, col * kScores + s);
    out.by_score[s] = block_bootstrap(days[s], run, rng);
  }
  return out;
}

// `n` and `days` count all cases of the group, including those without usable probabilities; the
// counts per column and per skill are separate.
ScoreRow score_row(std::string key, const GroupCases& g, const Options& options) {
  ScoreRow row;
  row.n = g.day.size();
  row.days = distinct_days(g.day);
  for (std::size_t c = 0; c < kColumns; ++c) {
    row.scores[c] = column_scores(g, static_cast<Column>(c), options);
  }
  for (std::size_t c = 0; c < kModelColumns; ++c) {
    row.skill[c] = column_skill(g, static_cast<Column>(c), key, options);
  }
  double sum = 0.0;
  std::size_t n = 0;
  for (const auto& s : g.market_sum) {
    if (!s) continue;
    sum += *s;
    ++n;
  }
  if (n > 0) row.mean_market_sum = sum / static_cast<double>(n);
  if (row.n < options.min_cases) row.sample = Sample::TooFewCases;
  // Moved last, because column_skill still reads the key above.
  row.key = std::move(key);
  return row;
}

}  // namespace

const char* column_name(Column column) {
  switch (column) {
    case Column::Raw:
      return "raw";
    case Column::Corrected:
      return "corrected";
    case Column::Family:
      return "family";
    case Column::FamilyCorrected:
      return "family_corrected";
    case Column::Market:
      return "market";
  }
  return "raw";
}

// Matches exactly, including case, against column_name, so renaming a column there also changes
// what is accepted here.
std::optional<Column> parse_column(std::string_view text) {
  for (std::size_t c = 0; c < kColumns; ++c) {
    if (text == column_name(static_cast<Column>(c))) return static_cast<Column>(c);
  }
  return std::nullopt;
}

const char* score_name(Score score) {
  switch (score) {
    case Score::Brier:
      return "brier";
    case Score::Rps:
      return "rps";
    case Score::Log:
      return "log";
  }
  return "brier";
}

const char* group_by_name(GroupBy group_by) {
  switch (group_by) {
    case GroupBy::All:
      return "all";
    case GroupBy::City:
      return "city";
    case GroupBy::Kind:
      return "kind";
    case GroupBy::Lead:
      return "lead";
    case GroupBy::Month:
      return "month";
    case GroupBy::Station:
      return "station";
  }
  return "all";
}

// The groupings are listed by hand; a new one must be added here as well as in group_by_name, or
// its name will not parse.
std::optional<GroupBy> parse_group_by(std::string_view text) {
  for (const GroupBy g : {GroupBy::All, GroupBy::City, GroupBy::Kind, GroupBy::Lead, GroupBy::Month,
                          GroupBy::Station}) {
    if (text == group_by_name(g)) return g;
  }
  return std::nullopt;
}

const char* sample_name(Sample sample) {
  switch (sample) {
    case Sample::Enough:
      return "enough";
    case Sample::TooFewCases:
      return "too_few_cases";
    case Sample::TooFewDays:
      return "too_few_days";
  }
  return "enough";
}

// One missing, non-finite or negative mid rejects the whole event, since scaling the remaining
// buckets to 1 would inflate them. Mids 0.6, 0.4 and 0.25 sum to 1.25 and become 0.48, 0.32 and
// 0.2; raw_sum keeps the 1.25.
std::optional<MarketDistribution> market_distribution(
    std::span<const std::optional<double>> yes_mids) {
  MarketDistribution out;
  out.probs.reserve(yes_mids.size());
  for (const auto& mid : yes_mids) {
    if (!mid || !std::isfinite(*mid) || *mid < 0.0) return std::nullopt;
    out.raw_sum += *mid;
    out.probs.push_back(*mid);
  }
  // Also catches an empty input and all-zero mids, which would otherwise lead to a division by
  // zero.
  if (!(out.raw_sum > 0.0)) return std::nullopt;
  for (double& p : out.probs) p /= out.raw_sum;
  return out;
}

// Averages over the buckets: 0.7, 0.2, 0.1 with winner 0 gives (0.09 + 0.04 + 0.01) / 3, about
// 0.047. `p` must not be empty.
double brier(std::span<const double> p, std::size_t winner) {
  double sum = 0.0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const double d = p[i] - (i == winner ? 1.0 : 0.0);
    sum += d * d;
  }
  return sum / static_cast<double>(p.size());
}

// Compares cumulative sums, so distance from the winner counts. With three buckets and winner 0,
// all mass on bucket 1 scores 0.5 and all mass on bucket 2 scores 1, while brier gives 2/3 for
// both. The last cumulative term is normally zero, hence the divisor size - 1.
double rps(std::span<const double> p, std::size_t winner) {
  if (p.size() < 2) return 0.0;
  double cumulative = 0.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    cumulative += p[i];
    const double d = cumulative - (i >= winner ? 1.0 : 0.0);
    sum += d * d;
  }
  return sum / static_cast<double>(p.size() - 1);
}

LogScore log_score(std::span<const double> p, std::size_t winner) {
  const double q = p[winner];
  // The negated comparison sends NaN to the floor too. A probability equal to the floor is not
  // flagged. The floor keeps the score finite when the winner had probability 0.
  if (!(q >= kLogFloor)) return LogScore{-std::log(kLogFloor), true};
  return LogScore{-std::log(q), false};
}

std::string group_key(const EventCase& c, GroupBy group_by) {
  switch (group_by) {
    case GroupBy::All:
      return "all";
    case GroupBy::City:
      return c.city;
    case GroupBy::Kind:
      return c.kind;
    case GroupBy::Lead:
      return std::to_string(c.lead_days);
    case GroupBy::Month:
      return detail::month_key(c.target_date);
    case GroupBy::Station:
      return c.station;
  }
  return "all";
}

// Draws whole days, so cases sharing a date stay together and are not treated as independent.
// Lower scores are better: totals of 8 for the model and 10 for the market over 20 cases give
// mean_diff -0.1 and skill 0.2.
Skill block_bootstrap(std::span<const DayTotals> days, const Options& options,
                      std::mt19937_64& rng) {
  double model = 0.0;
  double market = 0.0;
  std::size_t n = 0;
  for (const DayTotals& d : days) {
    model += d.model;
    market += d.market;
    n += d.n;
  }
  Skill out;
  if (n == 0) return out;
  out.mean_diff = (model - market) / static_cast<double>(n);
  if (market > 0.0) out.skill = 1.0 - model / market;
  if (options.resamples == 0) return out;

  std::vector<double> diffs;
  std::vector<double> skills;
  diffs.reserve(options.resamples);
  skills.reserve(options.resamples);
  for (std::size_t b = 0; b < options.resamples; ++b) {
    double rm = 0.0;
    double rk = 0.0;
    double rd = 0.0;
    std::size_t rn = 0;
    // Draws as many days as there are, with replacement, so a day can appear several times or not
    // at all. The case count varies between resamples and has to be summed along with the scores.
    for (std::size_t i = 0; i < days.size(); ++i) {
      const DayTotals& d = days[detail::draw_below(rng, days.size())];
      rm += d.model;
      rk += d.market;
      rd += d.model - d.market;
      rn += d.n;
    }
    if (rn == 0) continue;  // only days without cases drawn
    diffs.push_back(rd / static_cast<double>(rn));
    // A resample whose market total is zero has no ratio and is left out here only, so `skills`
    // can be shorter than `diffs`.
    if (rk > 0.0) skills.push_back(1.0 - rm / rk);
  }
  if (!diffs.empty()) out.diff_ci = percentile_interval(diffs, options.level);
  if (out.skill && !skills.empty()) out.skill_ci = percentile_interval(skills, options.level);
  return out;
}

std::vector<ScoreRow> score_rows(std::span<const EventCase> cases, GroupBy group_by,
                                 const Options& options) {
  std::map<std::string, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    groups[group_key(cases[i], group_by)].push_back(i);
  }
  std::vector<ScoreRow> rows;
  rows.reserve(groups.size());
  for (auto& [key, members] : groups) {
    // Establishes the date order that the day counts rely on; the stable sort keeps input order
    // within a date.
    std::stable_sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
      return detail::day_number(cases[a].target_date) < detail::day_number(cases[b].target_date);
    });
    GroupCases g;
    g.day.reserve(members.size());
    g.scores.reserve(members.size());
    g.market_sum.reserve(members.size());
    for (const std::size_t i : members) {
      const EventCase& c = cases[i];
      g.day.push_back(detail::day_number(c.target_date));
      auto& s = g.scores.emplace_back();
      for (std::size_t col = 0; col < kColumns; ++col) {
        s[col] = case_scores(c, static_cast<Column>(col));
      }
      g.market_sum.push_back(c.market_sum);
    }
    rows.push_back(score_row(key, g, options));
  }
  // The map orders keys as text, which puts lead "10" before "2"; key_less is given the grouping
  // and decides the final order.
  std::sort(rows.begin(), rows.end(), [&](const ScoreRow& a, const ScoreRow& b) {
    return detail::key_less(group_by, a.key, b.key);
  });
  return rows;
}

}  // namespace korrin::verify
