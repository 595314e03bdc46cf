#pragma once
// Parameter sweeps: the results of many variants of one configuration replayed over the
// same period, and the statistics that compare them. Money is US dollars, never rounded;
// days are target dates as "YYYY-MM-DD".

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korrin/paper.h"

namespace korrin::sweep {

// One setting a variant changes: a configuration key as the grid names it ("kelly_fraction",
// "driver.trend_cash_usd") and its value as TOML text ("0.25", "\"behind\"", "true").
struct Setting {
  std::string key;
  std::string value;

  bool operator==(const Setting&) const = default;
};

// A named set of settings applied over the base configuration.
struct Variant {
  std::string name;
  std::vector<Setting> settings;

  bool operator==(const Variant&) const = default;
};

// The realised paper orders of one target date, net of fees.
struct Day {
  std::string date;  // the target date
  std::uint64_t orders = 0;
  std::uint64_t won = 0;
  double stake = 0.0;  // sum of usd + entry fee
  double net_pnl = 0.0;

  bool operator==(const Day&) const = default;
};

// One variant's row. A variant that failed while running carries the reason in `error` and
// zero figures.
struct VariantResult {
  Variant variant;
  std::optional<std::string> error;
  std::uint64_t orders = 0;  // paper orders booked
  std::uint64_t won = 0;     // settled with a profit
  double stake = 0.0;        // of the realised orders: usd + entry fee
  double fees = 0.0;
  double net_pnl = 0.0;                   // realised, after fees
  std::optional<double> roi;              // net_pnl / stake; absent without a realised stake
  double max_drawdown = 0.0;              // of the daily equity curve, a positive amount
  std::optional<double> sharpe;           // mean / standard deviation of the daily net pnl
  std::optional<double> brier;            // of the deciding probability on settled orders
  std::uint64_t maker_placed = 0;         // maker quotes opened
  std::uint64_t maker_filled = 0;         // of those, filled
  std::optional<double> maker_fill_rate;  // filled / placed
  // Filled shares times (payout - price) of the filled quotes whose event settled; a maker
  // pays no fee. Absent when none settled.
  std::optional<double> maker_pnl;
  paper::Funnel funnel;   // summed over the variant's scans
  std::vector<Day> days;  // in date order, one per target date with a realised order

  bool operator==(const VariantResult&) const = default;
};

// ---- A variant's figures from its days ----

// The largest fall of the equity curve (the running sum of the days' net pnl, starting at
// 0) from its highest point so far; 0 when it never falls.
double max_drawdown(std::span<const Day> days);

// The mean of the days' net pnl over its sample standard deviation; absent with fewer than
// two days or no variation.
std::optional<double> daily_sharpe(std::span<const Day> days);

// Fills the figures of `result` that follow from its days and counts: roi, max_drawdown,
// sharpe and maker_fill_rate.
void complete(VariantResult& result);

// ---- Comparing variants: walk-forward selection, deflated Sharpe ratio, ROI intervals ----

// What a selection ranks variants by; higher is better for each.
enum class Metric { NetPnl, Roi, Sharpe };

// "net_pnl", "roi" or "sharpe".
std::string_view metric_name(Metric metric);

// The figures of a stretch of a variant's days.
struct Totals {
  std::uint64_t days = 0;  // target dates with a realised order
  std::uint64_t orders = 0;
  double stake = 0.0;
  double net_pnl = 0.0;
  std::optional<double> roi;     // net_pnl / stake; absent without a stake
  std::optional<double> sharpe;  // daily_sharpe of the days

  bool operator==(const Totals&) const = default;
};

// The totals of `days`.
Totals totals_of(std::span<const Day> days);

// The value of `metric` in `totals`; absent when the totals lack it (no stake, too few days).
std::optional<double> metric_value(const Totals& totals, Metric metric);

// The deflated Sharpe ratio of one variant among the trials of a sweep, with the figures it
// is made of. Sharpe ratios are daily (mean over sample standard deviation of the daily pnl).
struct DeflatedSharpe {
  std::size_t variant = 0;       // index of the judged variant
  double sharpe = 0.0;           // its daily Sharpe ratio
  std::size_t trials = 0;        // variants with a Sharpe ratio (N)
  double trials_variance = 0.0;  // sample variance of their Sharpe ratios
  double expected_max = 0.0;     // expected maximum Sharpe ratio of N trials of no skill
  std::size_t days = 0;          // the variant's days (T)
  double skewness = 0.0;         // of its daily pnl
  double kurtosis = 0.0;         // of its daily pnl, not excess (3 for a normal law)
  double probability = 0.0;      // P(true Sharpe > expected_max): the deflated Sharpe ratio

  bool operator==(const DeflatedSharpe&) const = default;
};

// One fold of a walk-forward run: consecutive target dates, the variant chosen on the folds
// before it and how it did here.
struct Fold {
  std::string first_date;  // inclusive
  std::string last_date;   // inclusive
  std::size_t dates = 0;   // target dates in the fold
  // Index of the variant with the best metric on all earlier folds; absent on the first fold
  // and when no candidate has a value of the metric there.
  std::optional<std::size_t> chosen;
  std::string chosen_name;
  Totals chosen_totals;     // the chosen variant's figures on this fold
  Totals in_sample_totals;  // the in-sample best's figures on this fold

  bool operator==(const Fold&) const = default;
};

// Variants chosen without hindsight against the best in hindsight.
struct WalkForward {
  Metric metric = Metric::NetPnl;
  std::vector<Fold> folds;
  // The variant with the best metric over the whole period; absent without a candidate.
  std::optional<std::size_t> in_sample_best;
  std::string in_sample_name;
  Totals walked;                           // the chosen variants' days of folds 2..K together
  Totals in_sample;                        // the in-sample best's days of folds 2..K
  std::optional<DeflatedSharpe> deflated;  // of the in-sample best

  bool operator==(const WalkForward&) const = default;
};

// The standard normal distribution function.
double normal_cdf(double x);

// Its inverse for p in (0, 1); -inf at 0 and +inf at 1, NaN outside [0, 1].
double normal_quantile(double p);

// The deflated Sharpe ratio of `variants[chosen]` given the variants tried: the trials are
// the variants without an error that have a daily Sharpe ratio. Absent when the chosen
// variant has none (fewer than two days, no variation), with fewer than two trials, or when
// its returns' moments leave the ratio's variance undefined.
std::optional<DeflatedSharpe> deflated_sharpe(std::span<const VariantResult> variants,
                                              std::size_t chosen);

// Walk-forward selection over `folds` consecutive folds of the target dates that any variant
// has. The D dates in order are cut into K = min(folds, D) folds, the first D mod K folds one
// date longer than the rest. For each fold from the second on, the candidate (a variant
// without an error) with the highest `metric` over the days of all earlier folds is chosen
// (ties: the first in order) and its days in the fold are counted. With K < 2 there is no fold
// past the first and the totals are empty. The in-sample best and its deflated Sharpe ratio
// are reported whatever K.
WalkForward walk_forward(std::span<const VariantResult> variants, int folds, Metric metric);

// A two-sided interval.
struct Interval {
  double lo = 0.0;
  double hi = 0.0;

  bool operator==(const Interval&) const = default;
};

// How ROI intervals are drawn.
struct IntervalOptions {
  std::size_t resamples = 2000;
  double level = 0.90;
  std::uint64_t seed = 20141017;  // the verification's default, so both read alike
  std::size_t min_days = 5;       // fewer days give no interval

  bool operator==(const IntervalOptions&) const = default;
};

// The percentile bootstrap interval of the ROI (sum of net pnl over sum of stake) of `days`,
// resampled as whole days with replacement. The generator is seeded from options.seed and
// `key` (the variant's name), so a variant's interval does not depend on the other variants
// and is the same on every platform. Absent with fewer than options.min_days days, without
// resamples, or when no resample has a stake.
std::optional<Interval> roi_interval(std::span<const Day> days, std::string_view key,
                                     const IntervalOptions& options = {});

// ---- Fill-assumption bands ----

// The queue model a variant's maker quotes were filled under: the text of its
// "maker_queue_model" setting without quotes; "behind" (the default) without the key.
std::string queue_model_of(const Variant& variant);

// Low and high of a figure across the members of a band.
struct Range {
  double low = 0.0;
  double high = 0.0;

  bool operator==(const Range&) const = default;
};

// Variants that differ only in their maker fill assumption ("maker_queue_model",
// "maker_queue_cancel_fraction").
struct FillBand {
  std::vector<Setting> settings;         // what the members share, sorted by key
  std::vector<std::size_t> members;      // indices of the variants, in order
  std::optional<Range> maker_fill_rate;  // over members that have one
  std::optional<Range> maker_pnl;        // over members that have one
  Range net_pnl;
  // Profit (net pnl plus maker pnl) above 0 under a model more optimistic than "behind"
  // while not above 0 under every "behind" member: a result that rests on the fill
  // assumption.
  bool optimistic_only = false;

  bool operator==(const FillBand&) const = default;
};

// The bands of `variants`, in the order of their first member; variants with an error are
// left out, and so are groups with a single fill assumption (model and cancel fraction), such
// as one variant alone or variants alike in every setting: they have nothing to compare.
std::vector<FillBand> fill_bands(std::span<const VariantResult> variants);

// ---- The sweep's report ----

// What the report of a sweep is made from and shows.
struct ReportOptions {
  int folds = 0;                   // walk-forward folds; below 2 no walk-forward
  Metric metric = Metric::NetPnl;  // of the walk-forward selection
  std::string heat_x;              // the heat map's keys; no heat map when either is empty
  std::string heat_y;
  Metric heat_metric = Metric::Roi;
  IntervalOptions interval;

  bool operator==(const ReportOptions&) const = default;
};

// A metric over two keys: each cell is the best value of the metric among the variants
// (without an error) whose settings give the keys that cell's values; other keys may differ.
struct HeatCell {
  std::size_t x = 0;                // index into HeatMap::x_values
  std::size_t y = 0;                // index into HeatMap::y_values
  std::optional<double> value;      // absent when no variant of the cell has the metric
  std::optional<std::size_t> best;  // the variant that gives the value
  std::size_t variants = 0;         // variants in the cell

  bool operator==(const HeatCell&) const = default;
};

struct HeatMap {
  std::string x_key;
  std::string y_key;
  Metric metric = Metric::Roi;
  // The keys' values as TOML text: numerically ordered when all are numbers, else in order
  // of first appearance.
  std::vector<std::string> x_values;
  std::vector<std::string> y_values;
  std::vector<HeatCell> cells;  // the cells that have variants, by y then x

  bool operator==(const HeatMap&) const = default;
};

// The heat map of `metric` over `x_key` and `y_key`; variants without either key are left
// out.
HeatMap heat_map(std::span<const VariantResult> variants, std::string_view x_key,
                 std::string_view y_key, Metric metric);

// The value of `metric` in a variant's row (its roi, sharpe or net_pnl field).
std::optional<double> metric_value(const VariantResult& result, Metric metric);

struct Report {
  ReportOptions options;
  std::vector<VariantResult> rows;
  std::vector<std::optional<Interval>> roi_intervals;  // one per row
  std::optional<WalkForward> walk_forward;             // when options.folds >= 2
  std::vector<FillBand> bands;
  std::optional<HeatMap> heat;  // when both heat keys are named

  bool operator==(const Report&) const = default;
};

// The report of `rows` (completed variant results): their ROI intervals, the walk-forward
// run, the fill bands and the heat map, as `options` asks.
Report make_report(std::vector<VariantResult> rows, const ReportOptions& options);

}  // namespace korrin::sweep
