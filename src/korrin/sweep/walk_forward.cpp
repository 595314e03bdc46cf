// Walk-forward selection: at the start of each fold, pick the variant that looked best on the
// folds before it, and count what it did next; against the variant that looks best with the
// whole period in hand.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "korrin/sweep.h"

namespace korrin::sweep {
namespace {

// The days of `days` (in date order) from `first` to `last`, both inclusive.
std::span<const Day> days_between(std::span<const Day> days, const std::string& first,
                                  const std::string& last) {
  // The binary search compares dates as text, so their text order must be their time order.
  // Starting the second search at `lo` gives an empty span when no day falls in the range.
  const auto lo =
      std::lower_bound(days.begin(), days.end(), first,
                       [](const Day& d, const std::string& date) { return d.date < date; });
  const auto hi = std::upper_bound(
      lo, days.end(), last, [](const std::string& date, const Day& d) { return date < d.date; });
  return {lo, hi};
}

// The days before `date`.
std::span<const Day> days_before(std::span<const Day> days, const std::string& date) {
  // The span ends at the first day on or after `date`, so the day of `date` itself is left out.
  const auto end =
      std::lower_bound(days.begin(), days.end(), date,
                       [](const Day& d, const std::string& at) { return d.date < at; });
  return {days.begin(), end};
}

// The index of the candidate whose `days_of` has the highest metric; the first on ties.
template <class DaysOf>
std::optional<std::size_t> best_of(std::span<const VariantResult> variants, Metric metric,
                                   DaysOf days_of) {
  std::optional<std::size_t> best;
  double best_value = 0.0;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i].error) continue;
    const auto value = metric_value(totals_of(days_of(variants[i])), metric);
    if (!value) continue;
    // The first candidate with a value is taken whatever its sign, so the best may be negative.
    // best_value means nothing until `best` is set.
    if (!best || *value > best_value) {
      best = i;
      best_value = *value;
    }
  }
  return best;
}

// Cuts `dates` into min(k, size) consecutive folds, the first size mod k one longer.
std::vector<Fold> cut_folds(const std::vector<std::string>& dates, int k) {
  std::vector<Fold> folds;
  if (k < 1 || dates.empty()) return folds;
  // Capping the count at the number of dates gives each fold at least one date, which the
  // last_date index below relies on.
  const std::size_t count = std::min(static_cast<std::size_t>(k), dates.size());
  const std::size_t base = dates.size() / count;
  // Ten dates in three folds give base 3 and longer 1, hence folds of 4, 3 and 3 dates.
  const std::size_t longer = dates.size() % count;
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t n = base + (i < longer ? 1 : 0);
    Fold fold;
    fold.first_date = dates[at];
    fold.last_date = dates[at + n - 1];
    fold.dates = n;
    folds.push_back(std::move(fold));
    at += n;
  }
  return folds;
}

}  // namespace

std::string_view metric_name(Metric metric) {
  switch (metric) {
    case Metric::NetPnl:
      return "net_pnl";
    case Metric::Roi:
      return "roi";
    case Metric::Sharpe:
      return "sharpe";
  }
  return "net_pnl";
}

Totals totals_of(std::span<const Day> days) {
  Totals t;
  t.days = days.size();
  for (const Day& day : days) {
    t.orders += day.orders;
    t.stake += day.stake;
    t.net_pnl += day.net_pnl;
  }
  // Without any stake the ratio is undefined, so roi is not assigned.
  if (t.stake > 0.0) t.roi = t.net_pnl / t.stake;
  t.sharpe = daily_sharpe(days);
  return t;
}

// Net pnl yields a value even for an empty span, so in best_of a variant without days still
// competes under that metric. Roi needs a stake and Sharpe at least two days.
std::optional<double> metric_value(const Totals& totals, Metric metric) {
  switch (metric) {
    case Metric::NetPnl:
      return totals.net_pnl;
    case Metric::Roi:
      return totals.roi;
    case Metric::Sharpe:
      return totals.sharpe;
  }
  return std::nullopt;
}

// Reads the stored figures instead of deriving them from the days, so complete() must have set roi
// and sharpe first.
std::optional<double> metric_value(const VariantResult& result, Metric metric) {
  switch (metric) {
    case Metric::NetPnl:
      return result.net_pnl;
    case Metric::Roi:
      return result.roi;
    case Metric::Sharpe:
      return result.sharpe;
  }
  return std::nullopt;
}

WalkForward walk_forward(std::span<const VariantResult> variants, int folds, Metric metric) {
  WalkForward out;
  out.metric = metric;
  // The set merges the dates of all variants, sorted and without repeats, so every variant is
  // judged on the same folds even when it lacks some days.
  std::set<std::string> unique;
  for (const VariantResult& v : variants) {
    for (const Day& day : v.days) unique.insert(day.date);
  }
  out.folds = cut_folds(std::vector<std::string>(unique.begin(), unique.end()), folds);

  // This choice sees the whole period, including the folds it is later measured on; it is the
  // yardstick for the walked result.
  out.in_sample_best = best_of(variants, metric,
                               [](const VariantResult& v) { return std::span<const Day>(v.days); });
  if (out.in_sample_best) {
    out.in_sample_name = variants[*out.in_sample_best].variant.name;
    out.deflated = deflated_sharpe(variants, *out.in_sample_best);
  }

  std::vector<Day> walked;
  // Starts at the second fold, since nothing precedes the first to choose from.
  for (std::size_t f = 1; f < out.folds.size(); ++f) {
    Fold& fold = out.folds[f];
    // Only days before the fold are ranked, so the choice never sees the results it is then
    // measured by. Widening this span into the fold would spoil the comparison.
    fold.chosen = best_of(variants, metric, [&](const VariantResult& v) {
      return days_before(v.days, fold.first_date);
    });
    if (fold.chosen) {
      const VariantResult& chosen = variants[*fold.chosen];
      fold.chosen_name = chosen.variant.name;
      const auto days = days_between(chosen.days, fold.first_date, fold.last_date);
      fold.chosen_totals = totals_of(days);
      // Folds are visited in order, so the joined days stay in date order. Keeping the days lets
      // the Sharpe ratio be computed over the whole walk rather than averaged from folds.
      walked.insert(walked.end(), days.begin(), days.end());
    }
    if (out.in_sample_best) {
      fold.in_sample_totals = totals_of(
          days_between(variants[*out.in_sample_best].days, fold.first_date, fold.last_date));
    }
  }
  out.walked = totals_of(walked);
  // Leaves out the first fold so that both totals cover the same dates: with folds of 4, 3 and 3
  // dates, the last 6.
  if (out.in_sample_best && out.folds.size() > 1) {
    out.in_sample = totals_of(days_between(variants[*out.in_sample_best].days,
                                           out.folds[1].first_date, out.folds.back().last_date));
  }
  return out;
}

}  // namespace korrin::sweep
