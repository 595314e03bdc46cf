/*
 * Scores the ledger's stored probabilities and ensembles and prints the result as text, CSV or
 * JSON. add_verify_command turns the flags into VerifyOptions; run_verify then reads the ledger on
 * two threads, fills one verify::Report and hands it to the formatter of the chosen format. The
 * formatters only read the report and the input counts. Text and CSV share their row builders,
 * which take a for_csv switch, while JSON has builders of its own. A figure the report lacks is
 * "-" in text, an empty cell in CSV and null in JSON.
 */
#include "commands/verify_command.h"

#include <fmt/format.h>

#include <future>
#include <iostream>
#include <memory>
#include <vector>

#include "commands/command.h"
#include "commands/text_table.h"
#include "record/replay_sources.h"
#include "run/exit_code.h"
#include "run/setup.h"
#include "sources/files.h"
#include "sources/settings.h"
#include "sources/stations.h"

namespace korrin::driver {
namespace {

using verify::Column;
using verify::Score;

// The order here is the order of the lines in the text and CSV tables. The array's size comes from
// verify::kColumns: with fewer entries than that it still compiles, and the rest become the
// enumerator of value 0, so a new column has to be added here too.
constexpr std::array<Column, verify::kColumns> kAllColumns = {
    Column::Raw, Column::Corrected, Column::Family, Column::FamilyCorrected, Column::Market};
// Fixes the order of the skill fields. The text heading spells the same order out by hand (brier,
// rps, log), so the two must change together.
constexpr std::array<Score, verify::kScores> kAllScores = {Score::Brier, Score::Rps, Score::Log};

// The enumerator's value is the index into a row's scores and skill and into the report's
// reliability, so the enumerators must stay numbered from 0 without gaps.
std::size_t at(Column c) { return static_cast<std::size_t>(c); }
std::size_t at(Score s) { return static_cast<std::size_t>(s); }

// For text tables only, since it rounds: 0.18236 becomes "0.1824" at the default four digits. CSV
// cells go through number() instead.
std::string fixed(const std::optional<double>& value, int digits = 4) {
  return value ? fmt::format("{:.{}f}", *value, digits) : "-";
}

// Adding 0.0 turns a negative zero into a positive one, so a skill of exactly -0.0 prints as
// "+0.000" and not "-0.000".
std::string signed_fixed(const std::optional<double>& value, int digits = 3) {
  return value ? fmt::format("{:+.{}f}", *value + 0.0, digits) : "-";
}

// "+0.123 (+0.041 to +0.198)", the interval left out when absent.
std::string with_interval(const std::optional<double>& value,
                          const std::optional<verify::Interval>& ci) {
  // The value decides first: without it the cell is "-", even if an interval is present.
  if (!value) return "-";
  if (!ci) return signed_fixed(value);
  return fmt::format("{} ({} to {})", signed_fixed(value), signed_fixed(ci->lo),
                     signed_fixed(ci->hi));
}

// An empty result means there is nothing to remark on; score_text_line relies on that to decide
// whether to look at the skill's sample as well. The limits quoted come from the report's options,
// so the note agrees with the heading of the output.
std::string sample_text(verify::Sample sample, const verify::Options& o) {
  switch (sample) {
    case verify::Sample::Enough:
      return "";
    case verify::Sample::TooFewCases:
      return fmt::format("too few cases (< {})", o.min_cases);
    case verify::Sample::TooFewDays:
      return fmt::format("too few days for intervals (< {})", o.min_days);
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new enumerator is not handled.
  return "";
}

// With "{}" fmt writes the shortest digits that read back as the same double, so 0.1 stays "0.1"
// and nothing is lost to rounding. An absent value gives an empty cell, which cannot be mistaken
// for 0.
std::string number(const std::optional<double>& value) {
  return value ? fmt::format("{}", *value) : "";
}

// Null for the market, which is the reference the others are compared with; row.skill is then not
// indexed at all. Callers must test the result. The pointer goes into `row` and is valid only as
// long as the row is.
const verify::ColumnSkill* skill_of(const verify::ScoreRow& row, Column column) {
  return column == Column::Market ? nullptr : &row.skill[at(column)];
}

using Table = std::vector<std::vector<std::string>>;

// The fields must match, in number and order, what score_csv_line and score_text_line produce.
// Text has 12. CSV has 28: 9 fixed ones, 6 for each of the 3 scores, and mean_market_sum.
std::vector<std::string> score_heading(const std::string& group, bool for_csv) {
  if (!for_csv) {
    return {group, "column",  "n",           "days",      "brier",     "rps",
            "log", "floored", "brier skill", "rps skill", "log skill", "note"};
  }
  std::vector<std::string> head = {group, "column", "n",          "days",  "brier",
                                   "rps", "log",    "floor_hits", "sample"};
  for (const Score s : kAllScores) {
    const std::string name = verify::score_name(s);
    for (const char* part : {"_skill", "_skill_lo", "_skill_hi", "_diff", "_diff_lo", "_diff_hi"})
      head.push_back(name + part);
  }
  head.push_back("mean_market_sum");
  return head;
}

// The CSV keeps every figure in full and the skill's sample, so that a reader can refilter; a
// column without skill (the market against itself) leaves the skill fields empty.
std::vector<std::string> score_csv_line(const verify::ScoreRow& row, Column c) {
  const verify::ColumnScores& s = row.scores[at(c)];
  const verify::ColumnSkill* k = skill_of(row, c);
  std::vector<std::string> line = {row.key,
                                   verify::column_name(c),
                                   std::to_string(s.n),
                                   std::to_string(s.days),
                                   number(s.brier),
                                   number(s.rps),
                                   number(s.log),
                                   std::to_string(s.floor_hits),
                                   verify::sample_name(k ? k->sample : s.sample)};
  for (const Score sc : kAllScores) {
    // Stands in for the market's missing skill, so that its six fields are still pushed, empty,
    // and the line keeps its 28 cells. Both arms of the conditional are lvalues, so `sk` refers to
    // one of them without a copy.
    const verify::Skill none;
    const verify::Skill& sk = k ? k->by_score[at(sc)] : none;
    line.push_back(number(sk.skill));
    line.push_back(sk.skill_ci ? fmt::format("{}", sk.skill_ci->lo) : "");
    line.push_back(sk.skill_ci ? fmt::format("{}", sk.skill_ci->hi) : "");
    line.push_back(number(sk.mean_diff));
    line.push_back(sk.diff_ci ? fmt::format("{}", sk.diff_ci->lo) : "");
    line.push_back(sk.diff_ci ? fmt::format("{}", sk.diff_ci->hi) : "");
  }
  // A figure of the whole row, hence repeated on the line of each of its columns.
  line.push_back(number(row.mean_market_sum));
  return line;
}

// The note names the scores' own shortfall first: a skill cannot have more cases than the
// scores it compares.
std::vector<std::string> score_text_line(const verify::ScoreRow& row, Column c,
                                         const verify::Options& options) {
  const verify::ColumnScores& s = row.scores[at(c)];
  const verify::ColumnSkill* k = skill_of(row, c);
  std::string note = sample_text(s.sample, options);
  if (note.empty() && k) note = sample_text(k->sample, options);
  std::vector<std::string> line = {
      row.key,        verify::column_name(c), std::to_string(s.n), std::to_string(s.days),
      fixed(s.brier), fixed(s.rps),           fixed(s.log, 3),     std::to_string(s.floor_hits)};
  for (const Score sc : kAllScores) {
    // Blank and "-" differ here: the market's cell is blank because it has no skill by definition,
    // while "-" marks a skill that could not be given.
    line.push_back(k ? with_interval(k->by_score[at(sc)].skill, k->by_score[at(sc)].skill_ci) : "");
  }
  line.push_back(note);
  return line;
}

// The heading, then five lines for each row of the report, one per column: 3 rows give 1 + 3 * 5 =
// 16 lines. Lines for columns without cases are kept, so the count does not depend on the data.
Table score_table(const verify::Report& r, bool for_csv) {
  Table rows = {score_heading(verify::group_by_name(r.group_by), for_csv)};
  for (const verify::ScoreRow& row : r.rows) {
    for (const Column c : kAllColumns) {
      rows.push_back(for_csv ? score_csv_line(row, c) : score_text_line(row, c, r.options));
    }
  }
  return rows;
}

// Long form for CSV: one line per column and bin, bins without figures included, with those cells
// empty. The text output pairs two columns side by side instead, in reliability_section.
std::vector<std::vector<std::string>> reliability_rows(const verify::Report& r) {
  std::vector<std::vector<std::string>> rows = {{"column", "bin_lo", "bin_hi", "count", "share",
                                                 "mean_forecast", "observed_frequency", "band_lo",
                                                 "band_hi"}};
  for (const Column c : kAllColumns) {
    for (const verify::ReliabilityBin& b : r.reliability[at(c)].bins) {
      rows.push_back({verify::column_name(c), fmt::format("{}", b.lo), fmt::format("{}", b.hi),
                      std::to_string(b.count), fmt::format("{}", b.share), number(b.mean_forecast),
                      number(b.observed_frequency), b.band ? fmt::format("{}", b.band->lo) : "",
                      b.band ? fmt::format("{}", b.band->hi) : ""});
    }
  }
  return rows;
}

// The counts are joined by spaces so that the histogram fits in one cell; with no comma in it,
// csv_text need not quote it.
std::string histogram_text(const std::array<std::size_t, verify::kBins>& bins) {
  return fmt::format("{}", fmt::join(bins, " "));
}

// Each ensemble row gives two lines, raw first and then corrected. CSV repeats the model and key
// on both, so every line can be filtered on its own; text indents "corrected" and leaves its key
// blank, so the pair reads as a block. The headings have 12 cells for CSV and 9 for text, and the
// lines below must match them.
std::vector<std::vector<std::string>> ensemble_rows(const verify::Report& r, bool for_csv) {
  std::vector<std::vector<std::string>> rows;
  const std::string group = verify::group_by_name(r.group_by);
  if (for_csv) {
    rows.push_back({"model", group, "members", "n", "crps", "bias", "mae", "rmse", "spread_skill",
                    "sample", "pit_histogram", "rank_histogram"});
  } else {
    rows.push_back(
        {"model", group, "n", "crps", "bias", "mae", "spread/skill", "pit histogram", "note"});
  }
  for (const verify::EnsembleRow& e : r.ensembles) {
    for (const bool corrected : {false, true}) {
      const verify::EnsembleScores& s = corrected ? e.corrected : e.raw;
      const char* members = corrected ? "corrected" : "raw";
      if (for_csv) {
        rows.push_back({e.model, e.key, members, std::to_string(s.n), number(s.crps),
                        number(s.bias), number(s.mae), number(s.rmse), number(s.spread_skill),
                        verify::sample_name(s.sample), histogram_text(s.pit_histogram),
                        fmt::format("{}", fmt::join(s.rank_histogram, " "))});
        continue;
      }
      // The histogram is hidden only when there are too few cases. Too few days leaves it visible,
      // with the note beside it.
      rows.push_back(
          {corrected ? "  corrected" : e.model, corrected ? "" : e.key, std::to_string(s.n),
           fixed(s.crps, 3), signed_fixed(s.bias, 2), fixed(s.mae, 2), fixed(s.spread_skill, 2),
           s.sample == verify::Sample::TooFewCases ? "-" : histogram_text(s.pit_histogram),
           sample_text(s.sample, r.options)});
    }
  }
  return rows;
}

// Writes an explicit null so that the key stays in the object and a reader finds the same keys in
// each one.
nlohmann::json optional_json(const std::optional<double>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// A two-element array, low end first, such as [0.041, 0.198], or null when there is no interval.
nlohmann::json interval_json(const std::optional<verify::Interval>& ci) {
  return ci ? nlohmann::json::array({ci->lo, ci->hi}) : nlohmann::json(nullptr);
}

std::string score_section(const verify::Report& r) {
  std::string out = fmt::format("\nprobability scores by {} (lower is better)\n",
                                verify::group_by_name(r.group_by));
  // One flag per cell of the text heading, 12 in all, as aligned_table requires. Names and the
  // note align left, figures right. A column added to score_heading needs a flag here.
  const std::vector<bool> score_right = {false, false, true, true, true, true,
                                         true,  true,  true, true, true, false};
  out += aligned_table(score_table(r, false), score_right, "  ");
  return out;
}

std::string decomposition_section(const verify::Report& r) {
  std::string out =
      "\nBrier decomposition (every case): brier = reliability - resolution + uncertainty + "
      "within-bin variance - within-bin covariance\n";
  // The cells follow the sum in the heading above. For example, reliability 0.02, resolution 0.05,
  // uncertainty 0.24, within-bin variance 0.003 and covariance 0.001 give 0.02 - 0.05 + 0.24 +
  // 0.003 - 0.001 = 0.212.
  Table decomposition = {{"column", "pairs", "brier", "reliability", "resolution", "uncertainty",
                          "wb variance", "wb covariance"}};
  for (const Column c : kAllColumns) {
    const verify::Reliability& rel = r.reliability[at(c)];
    // The decomposition is present or absent as a whole: without it the six figures are all "-",
    // while the number of pairs is still printed.
    const auto& d = rel.decomposition;
    decomposition.push_back({verify::column_name(c), std::to_string(rel.pairs),
                             fixed(d ? std::optional(d->brier) : std::nullopt),
                             fixed(d ? std::optional(d->reliability) : std::nullopt),
                             fixed(d ? std::optional(d->resolution) : std::nullopt),
                             fixed(d ? std::optional(d->uncertainty) : std::nullopt),
                             fixed(d ? std::optional(d->within_bin_variance) : std::nullopt),
                             fixed(d ? std::optional(d->within_bin_covariance) : std::nullopt)});
  }
  out += aligned_table(decomposition, {false, true, true, true, true, true, true, true}, "  ");
  return out;
}

// The corrected family probability beside the market, bin by bin: the two a trader weighs.
std::string reliability_section(const verify::Report& r) {
  std::string out =
      "\nreliability (every case): forecasts per bin, mean forecast, observed frequency and "
      "the 5-95% band of a reliable forecast\n";
  Table bins = {{"bin", "family_corrected", "forecast", "observed", "band", "market", "forecast",
                 "observed", "band"}};
  const auto& fc = r.reliability[at(Column::FamilyCorrected)].bins;
  const auto& mk = r.reliability[at(Column::Market)].bins;
  // Bins are matched by index and labelled with the edges of the family_corrected ones, so both
  // columns must have the same kBins bins. The edges are printed to one decimal, 0.1 to 0.2 as
  // "0.1-0.2".
  for (std::size_t i = 0; i < verify::kBins; ++i) {
    std::vector<std::string> line = {fmt::format("{:.1f}-{:.1f}", fc[i].lo, fc[i].hi)};
    for (const auto* b : {&fc[i], &mk[i]}) {
      line.push_back(std::to_string(b->count));
      line.push_back(fixed(b->mean_forecast, 3));
      line.push_back(fixed(b->observed_frequency, 3));
      line.push_back(b->band ? fmt::format("{:.3f}-{:.3f}", b->band->lo, b->band->hi) : "-");
    }
    bins.push_back(std::move(line));
  }
  out += aligned_table(bins, {false, true, true, true, true, true, true, true, true}, "  ");
  return out;
}

std::string ensemble_section(const verify::Report& r) {
  std::string out = fmt::format(
      "\nensembles by model and {} (degrees Celsius; corrected: current station bias and "
      "spread factor)\n",
      verify::group_by_name(r.group_by));
  // Without rows a sentence replaces the table, which would otherwise be a bare heading.
  if (r.ensembles.empty()) {
    out += "  no observed day has a stored forecast\n";
  } else {
    out += aligned_table(ensemble_rows(r, false),
                         {false, false, true, true, true, true, true, false, false}, "  ");
  }
  return out;
}

// One column's scores of a row; "vs_market" only where the column has a skill, which the
// market compared with itself has not.
nlohmann::json column_json(const verify::ScoreRow& row, Column c) {
  const verify::ColumnScores& s = row.scores[at(c)];
  nlohmann::json column = {{"n", s.n},
                           {"days", s.days},
                           {"brier", optional_json(s.brier)},
                           {"rps", optional_json(s.rps)},
                           {"log", optional_json(s.log)},
                           {"floor_hits", s.floor_hits},
                           {"sample", verify::sample_name(s.sample)}};
  if (const verify::ColumnSkill* k = skill_of(row, c)) {
    // The skill's n, days and sample are its own and may differ from the column's above. They
    // share this object with one entry per score name, so a score must not be named like one of
    // them.
    nlohmann::json skill = {
        {"n", k->n}, {"days", k->days}, {"sample", verify::sample_name(k->sample)}};
    for (const Score sc : kAllScores) {
      const verify::Skill& sk = k->by_score[at(sc)];
      skill[verify::score_name(sc)] = {{"skill", optional_json(sk.skill)},
                                       {"skill_ci", interval_json(sk.skill_ci)},
                                       {"mean_diff", optional_json(sk.mean_diff)},
                                       {"diff_ci", interval_json(sk.diff_ci)}};
    }
    column["vs_market"] = std::move(skill);
  }
  return column;
}

nlohmann::json score_rows_json(const verify::Report& r) {
  // Started as an array so that a report without rows gives [] and not null; the other builders do
  // the same with their arrays and objects.
  nlohmann::json rows = nlohmann::json::array();
  for (const verify::ScoreRow& row : r.rows) {
    // Keyed by column name, so readers look columns up rather than count on their position:
    // nlohmann::json sorts the keys of an object, and the order of kAllColumns does not survive.
    nlohmann::json columns = nlohmann::json::object();
    for (const Column c : kAllColumns) columns[verify::column_name(c)] = column_json(row, c);
    rows.push_back({{"key", row.key},
                    {"n", row.n},
                    {"days", row.days},
                    {"sample", verify::sample_name(row.sample)},
                    {"mean_market_sum", optional_json(row.mean_market_sum)},
                    {"columns", std::move(columns)}});
  }
  return rows;
}

nlohmann::json column_reliability_json(const verify::Reliability& rel) {
  nlohmann::json bins = nlohmann::json::array();
  for (const verify::ReliabilityBin& b : rel.bins) {
    bins.push_back({{"lo", b.lo},
                    {"hi", b.hi},
                    {"count", b.count},
                    {"share", b.share},
                    {"mean_forecast", optional_json(b.mean_forecast)},
                    {"observed_frequency", optional_json(b.observed_frequency)},
                    {"band", interval_json(b.band)}});
  }
  // Stays null when the column has no decomposition, unlike the text table, which shows a dash per
  // figure.
  nlohmann::json decomposition = nullptr;
  if (const auto& d = rel.decomposition) {
    decomposition = {{"brier", d->brier},
                     {"reliability", d->reliability},
                     {"resolution", d->resolution},
                     {"uncertainty", d->uncertainty},
                     {"within_bin_variance", d->within_bin_variance},
                     {"within_bin_covariance", d->within_bin_covariance}};
  }
  return {{"pairs", rel.pairs}, {"bins", std::move(bins)}, {"decomposition", decomposition}};
}

nlohmann::json reliability_json(const verify::Report& r) {
  nlohmann::json reliability = nlohmann::json::object();
  for (const Column c : kAllColumns) {
    reliability[verify::column_name(c)] = column_reliability_json(r.reliability[at(c)]);
  }
  return reliability;
}

nlohmann::json ensemble_scores_json(const verify::EnsembleScores& s) {
  // nlohmann::json makes an object of a braced list only if each element is a pair that starts
  // with a string; one element of another shape would turn the whole into an array. The histograms
  // become arrays of counts here, not the joined text of the CSV.
  return {{"n", s.n},
          {"crps", optional_json(s.crps)},
          {"bias", optional_json(s.bias)},
          {"mae", optional_json(s.mae)},
          {"rmse", optional_json(s.rmse)},
          {"spread_skill", optional_json(s.spread_skill)},
          {"rank_histogram", s.rank_histogram},
          {"pit_histogram", s.pit_histogram},
          {"sample", verify::sample_name(s.sample)}};
}

nlohmann::json ensembles_json(const verify::Report& r) {
  nlohmann::json ensembles = nlohmann::json::array();
  for (const verify::EnsembleRow& e : r.ensembles) {
    ensembles.push_back({{"model", e.model},
                         {"key", e.key},
                         {"raw", ensemble_scores_json(e.raw)},
                         {"corrected", ensemble_scores_json(e.corrected)}});
  }
  return ensembles;
}

}  // namespace

std::string format_verification(const verify::Report& r, const VerifyInputs& inputs) {
  // Both halves must be empty for the short message. If only one is, the full output follows, with
  // the empty half showing dashes or its own sentence.
  if (inputs.cases.empty() && inputs.ensemble_cases == 0) {
    return fmt::format(
        "nothing to verify: {} settled events in the range gave no case, and no observed day "
        "has a stored forecast\n",
        inputs.events);
  }
  // The level is a fraction and is shown as a percentage: 0.95 prints as "95%".
  std::string out = fmt::format(
      "{} event cases from {} settled events ({} gave none), {} ensemble cases; skill = 1 - "
      "score / market's score, {:.0f}% intervals from {} resamples of target days; at least {} "
      "cases for scores and {} days for intervals\n",
      inputs.cases.size(), inputs.events, inputs.events_skipped, inputs.ensemble_cases,
      r.options.level * 100, r.options.resamples, r.options.min_cases, r.options.min_days);
  out += score_section(r);
  out += decomposition_section(r);
  out += reliability_section(r);
  out += ensemble_section(r);
  return out;
}

// One table per call, because their headings differ: 28, 9 and 12 cells. Rows of two tables could
// not share one CSV.
std::string verification_csv(const verify::Report& r, VerifyTable table) {
  switch (table) {
    case VerifyTable::Scores:
      return csv_text(score_table(r, true));
    case VerifyTable::Reliability:
      return csv_text(reliability_rows(r));
    case VerifyTable::Ensembles:
      return csv_text(ensemble_rows(r, true));
  }
  return "";
}

// Holds all the tables at once, so the choice of CSV table has no effect here. The options go
// along with the figures, including the seed and number of resamples behind the intervals.
// ensemble_cases and the ensembles are taken from the report, which must have been completed with
// them, as run_verify does.
nlohmann::json verification_json(const verify::Report& r, const VerifyInputs& inputs) {
  return {{"group_by", verify::group_by_name(r.group_by)},
          {"options",
           {{"resamples", r.options.resamples},
            {"level", r.options.level},
            {"seed", r.options.seed},
            {"min_cases", r.options.min_cases},
            {"min_days", r.options.min_days},
            {"log_floor", verify::kLogFloor}}},
          {"events", inputs.events},
          {"events_skipped", inputs.events_skipped},
          {"cases", r.cases},
          {"ensemble_cases", r.ensemble_cases},
          {"rows", score_rows_json(r)},
          {"reliability", reliability_json(r)},
          {"ensembles", ensembles_json(r)}};
}

// Nothing is written to `out` until both halves have been read, so after an error it stays empty
// and the message is on `err` alone. The result is the process's exit code.
int run_verify(const std::filesystem::path& config_path, const VerifyOptions& options,
               std::ostream& out, std::ostream& err) {
  const auto failed = [&](const Error& error) {
    err << "korrin: verify: " << error.message << '\n';
    return exit_code(error);
  };
  auto setup = load_read_only_setup(config_path, options.db);
  if (!setup) return failed(setup.error());
  // The ensembles are read and tallied on a second connection and thread while this one reads
  // the events: the two halves take about as long on a year's ledger.
  auto second = store::Store::open_read_only(setup->db_path, /*map_file=*/true);
  if (!second)
    return failed(second.error().with_context("cannot open the ledger " + setup->db_path));
  // Filled by the task below through its callback, and not to be touched on this thread until
  // get() has returned.
  verify::EnsembleRows ensembles(options.by);
  // launch::async forces a thread; the default policy could put the work off until get(). The task
  // refers to `second`, `setup` and `ensembles`, so the future must be declared after them: its
  // destructor waits for the task and runs before theirs, also when an exception leaves this
  // function. Nothing may modify `setup` meanwhile.
  auto ensemble_count = std::async(std::launch::async, [&] {
    return read_ensemble_cases(*second, setup->stations, setup->config,
                               setup->settings.bias_max_age_days, options.range,
                               [&](const verify::EnsembleCase& c) { ensembles.add(c); });
  });
  auto inputs = read_event_cases(setup->store, setup->stations, options.range);
  // The event cases are scored while the ensembles are still being read.
  verify::Report report;
  // The ensemble rows passed here are empty and serve to tell verify() the grouping; the real ones
  // are put into the report below, once the task is done.
  if (inputs) report = verify::verify(inputs->cases, verify::EnsembleRows(options.by));
  // Waits for the task, and rethrows an exception thrown in it, before either result is checked.
  // From here on `ensembles` can be read on this thread. If both halves failed, the error of the
  // events is the one reported.
  auto count = ensemble_count.get();
  if (!inputs) return failed(inputs.error().with_context("reading the ledger"));
  if (!count) return failed(count.error().with_context("reading the ledger"));
  // The count is stored twice because the text output reads it from the inputs and the JSON from
  // the report.
  inputs->ensemble_cases = *count;
  report.ensemble_cases = ensembles.cases();
  report.ensembles = ensembles.rows();
  switch (options.format) {
    case VerifyFormat::Table:
      out << format_verification(report, *inputs);
      break;
    case VerifyFormat::Csv:
      out << verification_csv(report, options.table);
      break;
    case VerifyFormat::Json:
      // dump() ends without a line end, so one is added; the table and CSV texts bring their own.
      out << verification_json(report, *inputs).dump(2) << '\n';
      break;
  }
  // A range with nothing to verify ends here too: it is reported in the output, not as an error.
  return exit_code(Outcome::Done);
}

// `config_path` is kept by reference and read only when the callback runs, so it sees a value set
// after this call, and the string must outlive the parsing of `app`.
void add_verify_command(CLI::App& app, const std::string& config_path) {
  CLI::App* command = app.add_subcommand(
      "verify",
      "score the ledger's probabilities and ensembles, and their skill against the "
      "market's prices");
  // The flags as typed. An empty db, from or to means the flag was not given; the other three
  // start with their defaults.
  struct Options {
    std::string db, from, to;
    std::string by = "lead";
    std::string format = "table";
    std::string table = "scores";
  };
  // CLI11 writes into these strings while parsing, after this function has returned, so they
  // cannot be locals. The callback's copy of the pointer keeps them alive.
  auto options = std::make_shared<Options>();
  add_db_option(*command, options->db, LedgerUse::Reads);
  // A CLI11 check returns its error message, and an empty string means the text is accepted.
  const auto day = [](const std::string& text) {
    return parse_day(text) ? std::string() : "not a date YYYY-MM-DD: " + text;
  };
  command->add_option("--from", options->from, "first target date verified (YYYY-MM-DD)")
      ->check(day);
  command->add_option("--to", options->to, "last target date verified (YYYY-MM-DD)")->check(day);
  command
      ->add_option("--by", options->by,
                   "group rows by city, kind, lead (default), month or station")
      ->check(CLI::IsMember({"city", "kind", "lead", "month", "station"}));
  command->add_option("--format", options->format, "table (default), csv or json")
      ->check(CLI::IsMember({"table", "csv", "json"}));
  command
      ->add_option("--table", options->table,
                   "the table written as CSV: scores (default), reliability or ensembles")
      ->check(CLI::IsMember({"scores", "reliability", "ensembles"}));
  command->callback([&config_path, options] {
    require_config(config_path);
    VerifyOptions run;
    // Flags not given leave the defaults of VerifyOptions in place, so an open end of the range is
    // never parsed from an empty string.
    if (!options->db.empty()) run.db = options->db;
    if (!options->from.empty()) run.range.from = parse_day(options->from);
    if (!options->to.empty()) run.range.to = parse_day(options->to);
    // The IsMember checks have already rejected other words, so the fallbacks here and below only
    // repeat the options' defaults: lead, table and scores.
    run.by = verify::parse_group_by(options->by).value_or(verify::GroupBy::Lead);
    run.format = options->format == "csv"    ? VerifyFormat::Csv
                 : options->format == "json" ? VerifyFormat::Json
                                             : VerifyFormat::Table;
    run.table = options->table == "reliability" ? VerifyTable::Reliability
                : options->table == "ensembles" ? VerifyTable::Ensembles
                                                : VerifyTable::Scores;
    // The callback returns nothing, so a nonzero code leaves through CLI::RuntimeError, which
    // carries it to whoever handles the parse errors. Zero returns normally.
    if (const int code = run_verify(config_path, run, std::cout, std::cerr); code != 0) {
      throw CLI::RuntimeError(code);
    }
  });
}

}  // namespace korrin::driver
