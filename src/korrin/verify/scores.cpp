// Probability scores of bucket forecasts, their grouping into rows, and skill against the
// market with a block bootstrap over target dates.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "korrin/verify.h"
#include "korrin/verify/common.h"

namespace korrin::verify {
namespace detail {

// Turns event cases into one score row per group: score_rows collects case indices by key, orders
// them by day, scores each case in each column and hands the result to score_row. There
// column_scores averages a column over its own usable cases, while column_skills pairs each model
// column with the market and passes daily totals to the bootstrap. Both spot a new day by
// comparing it with the one before, so their day counts depend on the ordering done in score_rows.
std::string month_key(date::year_month_day ymd) {
  return fmt::format("{:04}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()));
}

// Null means the column is absent, has no entry at the winner's index or holds a non-finite value.
// The size test also rejects an empty vector and lets log_score index the winner directly. The
// pointer refers into `c`, which must outlive it.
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

// The cases of one group, with their scores per column, ordered by target date.
struct GroupCases {
  // The three vectors run in parallel: index i is the same case in each.
  std::vector<long long> day;                                           // per case
  std::vector<std::array<std::optional<CaseScores>, kColumns>> scores;  // per case
  std::vector<std::optional<double>> market_sum;                        // per case
};

// Counts changes between neighbours, so equal days must be adjacent: 5, 5, 7 gives 2, but 5, 7, 5
// would give 3.
std::size_t distinct_days(const std::vector<long long>& sorted_days) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < sorted_days.size(); ++i) {
    if (i == 0 || sorted_days[i] != sorted_days[i - 1]) ++n;
  }
  return n;
}

ColumnScores column_scores(const GroupCases& g, Column column, const Options& options) {
  const auto col = static_cast<std::size_t>(column);
  ColumnScores out;
  std::array<double, kScores> sum{};
  long long last_day = 0;
  for (std::size_t i = 0; i < g.day.size(); ++i) {
    const auto& s = g.scores[i][col];
    if (!s) continue;
    // The n == 0 test counts the first scored case's day even if its number equals the initial
    // last_day of 0.
    if (out.n == 0 || g.day[i] != last_day) ++out.days;
    last_day = g.day[i];
    ++out.n;
    for (std::size_t k = 0; k < kScores; ++k) sum[k] += s->value[k];
    if (s->floored) ++out.floor_hits;
  }
  // The zero test prevents a division by zero when min_cases is 0. The counts gathered so far stay
  // in the result; only the means are left unset.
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

// Each model column against the market over the cases where both are present. One bootstrap
// serves every column and score: its series are (column, score) pairs over the group's days.
std::array<ColumnSkill, kModelColumns> column_skills(const GroupCases& g, std::string_view key,
                                                     const Options& options) {
  constexpr std::size_t series = kModelColumns * kScores;
  constexpr std::size_t width = series * detail::kTotalsWidth;
  const auto market = static_cast<std::size_t>(Column::Market);
  std::array<ColumnSkill, kModelColumns> out;
  std::array<long long, kModelColumns> last_day{};
  std::vector<double> totals;  // per day of the group, `width` sums
  for (std::size_t i = 0; i < g.day.size(); ++i) {
    // A day gets its zeroed block before its cases are checked, so a day without any paired case
    // still takes a place in the totals.
    if (i == 0 || g.day[i] != g.day[i - 1]) totals.resize(totals.size() + width, 0.0);
    // Taken afresh for each case because resize may move the buffer.
    double* day = &totals[totals.size() - width];
    const auto& k = g.scores[i][market];
    if (!k) continue;
    for (std::size_t c = 0; c < kModelColumns; ++c) {
      const auto& m = g.scores[i][c];
      if (!m) continue;
      if (out[c].n == 0 || g.day[i] != last_day[c]) ++out[c].days;
      last_day[c] = g.day[i];
      ++out[c].n;
      for (std::size_t s = 0; s < kScores; ++s) {
        // Series are laid out column by column: with three scores, column 1 and score 2 is series
        // 1 * 3 + 2 = 5. Reading `skills` below uses the same index.
        double* t = day + (c * kScores + s) * detail::kTotalsWidth;
        t[detail::kModel] += m->value[s];
        t[detail::kMarket] += k->value[s];
        t[detail::kDiff] += m->value[s] - k->value[s];
        t[detail::kN] += 1.0;
      }
    }
  }
  bool resample = false;
  for (std::size_t c = 0; c < kModelColumns; ++c) {
    out[c].column = static_cast<Column>(c);
    // Too few cases takes precedence over too few days, and only the former leaves by_score
    // unfilled.
    if (out[c].n == 0 || out[c].n < options.min_cases) {
      out[c].sample = Sample::TooFewCases;
    } else if (out[c].days < options.min_days) {
      out[c].sample = Sample::TooFewDays;
    } else {
      resample = true;
    }
  }
  Options run = options;
  // The bootstrap is still called, because a column with too few days keeps the rest of its Skill.
  if (!resample) run.resamples = 0;  // no column needs intervals
  // Seeding from the group's key makes its draws independent of which other groups are scored.
  std::mt19937_64 rng = detail::seeded(options.seed, key, 0);
  const std::vector<Skill> skills = detail::bootstrap_series(totals, series, run, rng);
  for (std::size_t c = 0; c < kModelColumns; ++c) {
    if (out[c].sample == Sample::TooFewCases) continue;
    for (std::size_t s = 0; s < kScores; ++s) {
      Skill skill = skills[c * kScores + s];
      // Another column may have caused resampling for the whole group, so intervals are removed
      // here for a column that has too few days.
      if (out[c].sample == Sample::TooFewDays) {
        skill.skill_ci.reset();
        skill.diff_ci.reset();
      }
      out[c].by_score[s] = skill;
    }
  }
  return out;
}

ScoreRow score_row(std::string key, const GroupCases& g, const Options& options) {
  ScoreRow row;
  // Counts every case of the group, including those without usable probabilities, so it can exceed
  // a column's own n.
  row.n = g.day.size();
  row.days = distinct_days(g.day);
  for (std::size_t c = 0; c < kColumns; ++c) {
    row.scores[c] = column_scores(g, static_cast<Column>(c), options);
  }
  row.skill = column_skills(g, key, options);
  double sum = 0.0;
  std::size_t n = 0;
  for (const auto& s : g.market_sum) {
    if (!s) continue;
    sum += *s;
    ++n;
  }
  if (n > 0) row.mean_market_sum = sum / static_cast<double>(n);
  if (row.n < options.min_cases) row.sample = Sample::TooFewCases;
  // Moved only at the end, since column_skills reads the key for its seed.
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

// Inverts column_name by trying each column, so the match is exact and a new name needs no change
// here.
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

std::optional<GroupBy> parse_group_by(std::string_view text) {
  // Unlike the columns, groupings are listed by hand; one left out of this list would not parse.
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

// One absent, negative or non-finite mid rejects the whole set. Otherwise mids are scaled to sum
// to 1, with raw_sum keeping the original total: 0.6, 0.4, 0.2 sums to 1.2 and becomes 0.5, 0.333,
// 0.167.
std::optional<MarketDistribution> market_distribution(
    std::span<const std::optional<double>> yes_mids) {
  MarketDistribution out;
  out.probs.reserve(yes_mids.size());
  for (const auto& mid : yes_mids) {
    if (!mid || !std::isfinite(*mid) || *mid < 0.0) return std::nullopt;
    out.raw_sum += *mid;
    out.probs.push_back(*mid);
  }
  // Also rejects an empty input, whose sum is 0.
  if (!(out.raw_sum > 0.0)) return std::nullopt;
  for (double& p : out.probs) p /= out.raw_sum;
  return out;
}

// Averaged over buckets: 0.7, 0.2, 0.1 with winner 0 gives (0.09 + 0.04 + 0.01) / 3 = 0.047.
double brier(std::span<const double> p, std::size_t winner) {
  double sum = 0.0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const double d = p[i] - (i == winner ? 1.0 : 0.0);
    sum += d * d;
  }
  return sum / static_cast<double>(p.size());
}

// Compares running sums, so buckets must be in their natural order and a near miss costs less:
// 0.7, 0.2, 0.1 gives 0.25 for winner 1 but 0.65 for winner 2. The last running sum is 1 for
// normalised input and adds nothing, hence the divisor size - 1.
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
  // Written as a negation so that NaN takes the floor too.
  if (!(q >= kLogFloor)) return LogScore{-std::log(kLogFloor), true};
  return LogScore{-std::log(q), false};
}

std::string group_key(const EventCase& c, GroupBy group_by) {
  return detail::group_key_of(c, group_by);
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
    // Days must ascend before g is filled; the stable sort keeps cases of the same day in input
    // order.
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
  // The map yields keys in plain text order; key_less applies the order belonging to the grouping.
  std::sort(rows.begin(), rows.end(), [&](const ScoreRow& a, const ScoreRow& b) {
    return detail::key_less(group_by, a.key, b.key);
  });
  return rows;
}

}  // namespace korrin::verify
