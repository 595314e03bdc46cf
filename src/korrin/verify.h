#pragma once
// Forecast verification: how good the bucket probabilities and the ensembles behind them are,
// and whether the model columns beat the market's own prices. Pure functions over plain
// records; the driver reads the ledger into EventCase / EnsembleCase and renders the Report.
//
// Randomness (bootstrap resamples, ties in ensemble ranks) comes from std::mt19937_64 seeded
// with Options::seed mixed with the row's key, so a row's figures do not depend on which other
// rows are in the report; draws below n take the generator's raw output through Lemire's
// multiply-and-shift with rejection (not std::uniform_int_distribution, whose algorithm differs
// between standard libraries), so the same seed gives the same figures everywhere.

#include <date/date.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korrin::verify {

// ---- Records ----

// A probability column of the snapshots, and the market's prices as the fifth.
enum class Column { Raw, Corrected, Family, FamilyCorrected, Market };
inline constexpr std::size_t kColumns = 5;       // every Column
inline constexpr std::size_t kModelColumns = 4;  // Raw .. FamilyCorrected, scored against Market

// The three probability scores; lower is better for each.
enum class Score { Brier, Rps, Log };
inline constexpr std::size_t kScores = 3;

// How rows are grouped. Lead = target date minus the scan's local date, in days.
enum class GroupBy { All, City, Kind, Lead, Month, Station };

// Whether a row's sample is large enough for its figures.
enum class Sample {
  Enough,       // figures present
  TooFewCases,  // fewer than Options::min_cases cases: scores and skill absent
  TooFewDays,   // fewer than Options::min_days target dates: skill intervals absent
};

// A zero probability of the winner costs -ln(kLogFloor) = 6.91 instead of infinity.
inline constexpr double kLogFloor = 1e-3;
// Minimum cases of a row (or column of a row) for scores, and distinct target dates for
// bootstrap intervals of skill: below them a row says so instead of printing noise.
inline constexpr std::size_t kMinCases = 10;
inline constexpr std::size_t kMinDays = 5;
// Equal-width probability bins of the reliability diagram and the sharpness histogram, and of
// the PIT histogram of ensembles.
inline constexpr std::size_t kBins = 10;
// Binomial consistency bands are exact up to this count, a normal approximation above.
inline constexpr std::size_t kExactBandMaxCount = 5000;
inline constexpr std::uint64_t kDefaultSeed = 20141017;

// One event at one lead as the driver found it: the last scan of that lead, with the
// probabilities of every bucket in temperature order (lowest first).
struct EventCase {
  std::string event_slug;
  std::string city;
  std::string station;
  std::string kind;  // "highest" | "lowest"
  date::year_month_day target_date;
  int lead_days = 0;       // target date minus the scan's local date
  std::size_t winner = 0;  // index of the winning bucket
  // Per Column (indexed by its value): one probability per bucket; absent when a bucket of the
  // event lacks it. A vector that does not cover `winner` or holds a value that is not finite is
  // treated as absent.
  std::array<std::optional<std::vector<double>>, kColumns> probs;
  std::optional<double> market_sum;  // raw sum of the YES mids (1 + overround)

  bool operator==(const EventCase&) const = default;
};

// The market's distribution over an event's buckets: YES mids normalised to sum to 1.
struct MarketDistribution {
  std::vector<double> probs;
  double raw_sum = 0.0;  // sum of the mids before normalising; raw_sum - 1 is the overround

  bool operator==(const MarketDistribution&) const = default;
};

// The log score of one forecast and whether the floor replaced the winner's probability.
struct LogScore {
  double value = 0.0;
  bool floored = false;

  bool operator==(const LogScore&) const = default;
};

// A two-sided interval (percentile bootstrap or binomial band).
struct Interval {
  double lo = 0.0;
  double hi = 0.0;

  bool operator==(const Interval&) const = default;
};

// Mean scores of one column over the cases of a row that have it.
struct ColumnScores {
  std::size_t n = 0;            // cases with this column
  std::size_t days = 0;         // their distinct target dates
  std::optional<double> brier;  // absent below min_cases
  std::optional<double> rps;    // absent below min_cases
  std::optional<double> log;    // absent below min_cases
  std::size_t floor_hits = 0;   // cases whose winner's probability was below kLogFloor
  Sample sample = Sample::Enough;

  bool operator==(const ColumnScores&) const = default;
};

// One score of a model column against the market over the paired cases.
struct Skill {
  std::optional<double> skill;       // 1 - mean_model / mean_market; absent if market mean is 0
  std::optional<Interval> skill_ci;  // percentile interval at Options::level
  std::optional<double> mean_diff;   // mean(model - market); negative = model better
  std::optional<Interval> diff_ci;

  bool operator==(const Skill&) const = default;
};

// A model column against the market in one row: cases where both are present.
struct ColumnSkill {
  Column column = Column::Raw;
  std::size_t n = 0;  // paired cases
  // Distinct target dates of the paired cases. The bootstrap resamples the row's dates (a date
  // without paired cases adds nothing), all columns and scores with the same draws.
  std::size_t days = 0;
  std::array<Skill, kScores> by_score;  // indexed by Score
  // TooFewCases (n < min_cases): every figure absent. TooFewDays (days < min_days): skill and
  // mean difference present, their intervals absent.
  Sample sample = Sample::Enough;

  bool operator==(const ColumnSkill&) const = default;
};

// One group of cases.
struct ScoreRow {
  std::string key;       // "all", a city, a kind, a lead ("1"), a month ("2026-03") or a station
  std::size_t n = 0;     // cases in the group
  std::size_t days = 0;  // distinct target dates
  std::array<ColumnScores, kColumns> scores;     // indexed by Column
  std::array<ColumnSkill, kModelColumns> skill;  // Raw .. FamilyCorrected against Market
  std::optional<double> mean_market_sum;         // mean raw YES-mid sum of cases that have it
  Sample sample = Sample::Enough;                // TooFewCases when n < min_cases

  bool operator==(const ScoreRow&) const = default;
};

// One bin of a reliability diagram (and of the sharpness histogram).
struct ReliabilityBin {
  double lo = 0.0;  // [lo, hi); the last bin includes 1.0
  double hi = 0.0;
  std::size_t count = 0;                     // forecasts in the bin
  double share = 0.0;                        // count / all forecasts (sharpness)
  std::optional<double> mean_forecast;       // absent when empty
  std::optional<double> observed_frequency;  // absent when empty
  // 5%-95% range of the observed frequency if the forecasts were reliable: Binomial(count,
  // mean_forecast) quantiles / count; absent when empty.
  std::optional<Interval> band;

  bool operator==(const ReliabilityBin&) const = default;
};

// Murphy's decomposition of the Brier score over binned forecasts, with the two within-bin
// terms that make it exact (Stephenson, Coelho and Jolliffe 2008):
// brier = reliability - resolution + uncertainty + within_bin_variance - within_bin_covariance.
struct BrierDecomposition {
  double brier = 0.0;
  double reliability = 0.0;
  double resolution = 0.0;
  double uncertainty = 0.0;
  double within_bin_variance = 0.0;
  double within_bin_covariance = 0.0;

  bool operator==(const BrierDecomposition&) const = default;
};

// One binary forecast: probability p of a bucket and whether it won.
struct BinaryForecast {
  double p = 0.0;
  bool outcome = false;

  bool operator==(const BinaryForecast&) const = default;
};

// Calibration and sharpness of one column over every (bucket probability, outcome) pair.
struct Reliability {
  Column column = Column::Raw;  // the column of the cases; default over bare forecasts
  std::size_t pairs = 0;
  std::array<ReliabilityBin, kBins> bins;
  std::optional<BrierDecomposition> decomposition;  // absent without pairs

  bool operator==(const Reliability&) const = default;
};

// One ensemble forecast of a station's extreme and what was observed, in degrees Celsius. An
// ensemble with a value that is not finite (or a non-finite observation) is left out.
struct EnsembleCase {
  std::string station;
  std::string city;  // may be empty; only GroupBy::City reads it
  std::string kind;  // "highest" | "lowest"
  date::year_month_day target_date;
  int lead_days = 0;
  std::string model;              // a model name or a family name
  std::vector<double> raw;        // members as fetched, in any order (sorted is cheaper)
  std::vector<double> corrected;  // after station bias and spread factor; may be empty
  double observed = 0.0;

  bool operator==(const EnsembleCase&) const = default;
};

// Verification of a set of ensembles against their observations.
struct EnsembleScores {
  std::size_t n = 0;           // cases with a non-empty ensemble
  std::optional<double> crps;  // mean fair CRPS; absent below min_cases
  std::optional<double> bias;  // mean of ensemble mean - observed
  std::optional<double> mae;   // mean |ensemble mean - observed|
  std::optional<double> rmse;  // root mean square of ensemble mean - observed
  // sqrt(mean of (M+1)/M * member variance) / rmse; 1 for a perfect ensemble of any size
  // (Fortin et al. 2014). Cases of one member are left out; absent when rmse is 0.
  std::optional<double> spread_skill;
  // Ranks 0..M of the observation among the members when every case has the same M
  // (M + 1 bins); empty when member counts differ.
  std::vector<std::size_t> rank_histogram;
  // PIT (rank + 0.5) / (M + 1) in kBins equal bins: comparable across member counts.
  std::array<std::size_t, kBins> pit_histogram{};
  Sample sample = Sample::Enough;

  bool operator==(const EnsembleScores&) const = default;
};

// One model (or family) in one group.
struct EnsembleRow {
  std::string model;
  std::string key;  // as ScoreRow::key
  EnsembleScores raw;
  EnsembleScores corrected;  // over cases with corrected members

  bool operator==(const EnsembleRow&) const = default;
};

struct Options {
  std::size_t resamples = 2000;  // bootstrap resamples
  double level = 0.90;           // two-sided interval level
  std::uint64_t seed = kDefaultSeed;
  std::size_t min_cases = kMinCases;
  std::size_t min_days = kMinDays;

  bool operator==(const Options&) const = default;
};

// Everything a verification report shows, for one grouping.
struct Report {
  GroupBy group_by = GroupBy::All;
  Options options;
  std::size_t cases = 0;                          // event cases given
  std::size_t ensemble_cases = 0;                 // ensemble cases given
  std::vector<ScoreRow> rows;                     // sorted by key (leads numerically)
  std::array<Reliability, kColumns> reliability;  // over every case, indexed by Column
  std::vector<EnsembleRow> ensembles;             // sorted by model, then key

  bool operator==(const Report&) const = default;
};

// ---- Names ----

// "raw", "corrected", "family", "family_corrected", "market".
const char* column_name(Column column);
std::optional<Column> parse_column(std::string_view text);
// "brier", "rps", "log".
const char* score_name(Score score);
// "all", "city", "kind", "lead", "month", "station".
const char* group_by_name(GroupBy group_by);
std::optional<GroupBy> parse_group_by(std::string_view text);
// "enough", "too_few_cases", "too_few_days".
const char* sample_name(Sample sample);

// ---- Probability scores ----

// The market's distribution from the YES mids of an event's buckets; absent when a bucket has
// no mid, a mid is negative or not finite, or the mids sum to 0.
std::optional<MarketDistribution> market_distribution(
    std::span<const std::optional<double>> yes_mids);

// Mean over the K buckets of (p_i - o_i)^2, each bucket a binary forecast.
// REQUIRES: winner < p.size().
double brier(std::span<const double> p, std::size_t winner);
// Ranked probability score (1/(K-1)) * sum_k (P_k - O_k)^2 over cumulative sums in bucket
// order; 0 for one bucket. REQUIRES: winner < p.size().
double rps(std::span<const double> p, std::size_t winner);
// -ln(max(p[winner], kLogFloor)). REQUIRES: winner < p.size().
LogScore log_score(std::span<const double> p, std::size_t winner);

// The key of a case's group: "all", city, kind, lead as decimal, "YYYY-MM", station.
std::string group_key(const EventCase& c, GroupBy group_by);

// One row per group with each column's mean scores and each model column's skill against the
// market (block bootstrap over target dates), sorted by key.
std::vector<ScoreRow> score_rows(std::span<const EventCase> cases, GroupBy group_by,
                                 const Options& options);

// ---- Bootstrap ----

// The sums of one target date (block) over the paired cases of that date.
struct DayTotals {
  double model = 0.0;   // sum of the model column's scores
  double market = 0.0;  // sum of the market's scores
  std::size_t n = 0;    // paired cases

  bool operator==(const DayTotals&) const = default;
};

// Skill 1 - mean_model / mean_market and mean difference (model - market) over `days`, with
// percentile intervals at options.level from options.resamples resamples of whole days
// (with replacement) drawn from `rng`. Absent figures: skill when the market's total is 0, the
// intervals when there are no resamples; everything when `days` holds no case.
Skill block_bootstrap(std::span<const DayTotals> days, const Options& options,
                      std::mt19937_64& rng);

// ---- Calibration and sharpness ----

// The bin of probability p among kBins equal bins on [0, 1]; 1.0 (and above) in the last.
std::size_t probability_bin(double p);
// The reliability diagram, sharpness and Brier decomposition of the forecasts (column left
// at its default).
Reliability reliability(std::span<const BinaryForecast> forecasts);
// The same over every (bucket probability, outcome) of `column` in the cases, without copying
// them out: what reliability(binary_forecasts(cases, column)) gives, column set.
Reliability reliability(std::span<const EventCase> cases, Column column);
// Every (bucket probability, outcome) of `column` over the cases that have it.
std::vector<BinaryForecast> binary_forecasts(std::span<const EventCase> cases, Column column);
// The 5%..95% (or other `level`) range of k / count for k ~ Binomial(count, p); exact up to
// kExactBandMaxCount, a normal approximation clamped to [0, 1] above. REQUIRES: count > 0.
Interval binomial_band(std::size_t count, double p, double level = 0.90);

// ---- Ensembles ----

// Fair (unbiased for the ensemble's distribution) CRPS of members against obs:
// (1/M) sum|x_i - y| - 1/(2M(M-1)) sum_ij |x_i - x_j|; the absolute error when M = 1.
// REQUIRES: members not empty. O(M log M).
double crps_fair(std::span<const double> members, double obs);
// CRPS of the members' empirical distribution: (1/M) sum|x_i - y| - 1/(2M^2) sum_ij |x_i - x_j|.
// REQUIRES: members not empty. O(M log M).
double crps_plain(std::span<const double> members, double obs);
// Number of members below obs (0..M), members equal to obs counted below uniformly at random.
std::size_t rank(std::span<const double> members, double obs, std::mt19937_64& rng);

// One row per (model, group) over the cases, sorted by model then key.
std::vector<EnsembleRow> ensemble_rows(std::span<const EnsembleCase> cases, GroupBy group_by,
                                       const Options& options);
// The ensemble rows of cases added one by one, for a reader that streams its cases instead of
// holding them: rows() gives what ensemble_rows gives over the cases in the order added.
class EnsembleRows {
 public:
  explicit EnsembleRows(GroupBy group_by, Options options = {});
  ~EnsembleRows();
  EnsembleRows(EnsembleRows&&) noexcept;
  EnsembleRows& operator=(EnsembleRows&&) noexcept;

  void add(const EnsembleCase& c);
  std::size_t cases() const { return cases_; }
  GroupBy group_by() const { return group_by_; }
  const Options& options() const { return options_; }
  std::vector<EnsembleRow> rows() const;

 private:
  struct Group;
  GroupBy group_by_;
  Options options_;
  std::size_t cases_ = 0;
  std::map<std::pair<std::string, std::string>, std::unique_ptr<Group>> groups_;
  std::vector<double> scratch_;  // a case's members, sorted
};

// The key of an ensemble case's group, as group_key.
std::string group_key(const EnsembleCase& c, GroupBy group_by);

// ---- Report ----

// Score rows and ensemble rows grouped by `group_by`, reliability over every case.
Report verify(std::span<const EventCase> cases, std::span<const EnsembleCase> ensembles,
              GroupBy group_by, const Options& options = {});

// The same with the ensemble rows already tallied; the grouping and options are theirs.
Report verify(std::span<const EventCase> cases, const EnsembleRows& ensembles);

}  // namespace korrin::verify
