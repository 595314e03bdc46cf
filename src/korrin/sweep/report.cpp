// What the sweep's report shows beyond the rows: intervals, walk-forward, bands, heat map.

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "korrin/sweep.h"

namespace korrin::sweep {
namespace {

// The pointer refers into the variant's own settings and lasts only as long as they do; null means
// the key is absent.
const std::string* value_of(const Variant& variant, std::string_view key) {
  for (const Setting& s : variant.settings) {
    if (s.key == key) return &s.value;
  }
  return nullptr;
}

std::optional<double> number_of(const std::string& text) {
  double v = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number: 0.5x, an empty string or a leading space gives no value.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Numbers in numeric order when every value is one; otherwise as first seen.
void order_values(std::vector<std::string>& values) {
  // One non-numeric value leaves the whole list alone: 10, 9, off stays as it is, while 10, 9
  // becomes 9, 10.
  if (!std::all_of(values.begin(), values.end(),
                   [](const std::string& v) { return number_of(v).has_value(); })) {
    return;
  }
  std::stable_sort(values.begin(), values.end(), [](const std::string& a, const std::string& b) {
    return *number_of(a) < *number_of(b);
  });
}

// Returns size() for a value not in the list, which heat_map uses as its test for a new axis
// value.
std::size_t index_of(const std::vector<std::string>& values, const std::string& value) {
  return static_cast<std::size_t>(std::find(values.begin(), values.end(), value) - values.begin());
}

}  // namespace

// Works in two passes, because sorting the axes changes the indices: the first collects axis
// values, the second places variants. Both must skip the same variants, so that each lookup in the
// second pass finds its value.
HeatMap heat_map(std::span<const VariantResult> variants, std::string_view x_key,
                 std::string_view y_key, Metric metric) {
  HeatMap map;
  map.x_key = std::string(x_key);
  map.y_key = std::string(y_key);
  map.metric = metric;
  for (const VariantResult& v : variants) {
    if (v.error) continue;
    const std::string* x = value_of(v.variant, x_key);
    const std::string* y = value_of(v.variant, y_key);
    if (!x || !y) continue;
    if (index_of(map.x_values, *x) == map.x_values.size()) map.x_values.push_back(*x);
    if (index_of(map.y_values, *y) == map.y_values.size()) map.y_values.push_back(*y);
  }
  order_values(map.x_values);
  order_values(map.y_values);

  // Laid out row by row along y. With three x values, y index 1 and x index 2 land in slot 1 * 3 +
  // 2 = 5.
  std::vector<HeatCell> grid(map.x_values.size() * map.y_values.size());
  for (std::size_t i = 0; i < variants.size(); ++i) {
    const VariantResult& v = variants[i];
    if (v.error) continue;
    const std::string* x = value_of(v.variant, x_key);
    const std::string* y = value_of(v.variant, y_key);
    if (!x || !y) continue;
    HeatCell& cell =
        grid[index_of(map.y_values, *y) * map.x_values.size() + index_of(map.x_values, *x)];
    cell.x = index_of(map.x_values, *x);
    cell.y = index_of(map.y_values, *y);
    ++cell.variants;
    const auto value = metric_value(v, metric);
    // A variant without the metric still counts in the cell but cannot be its best. The strict
    // comparison keeps the earliest variant on ties.
    if (value && (!cell.value || *value > *cell.value)) {
      cell.value = value;
      cell.best = i;
    }
  }
  for (HeatCell& cell : grid) {
    // Combinations that no variant covers are left out, so a reader must place cells by their x
    // and y, not by position.
    if (cell.variants > 0) map.cells.push_back(cell);
  }
  return map;
}

Report make_report(std::vector<VariantResult> rows, const ReportOptions& options) {
  Report report;
  report.options = options;
  // The rows are stored first because the walk-forward, bands and heat map all refer to variants
  // by index into report.rows.
  report.rows = std::move(rows);
  for (const VariantResult& row : report.rows) {
    // A failed row gets an empty entry, which keeps roi_intervals aligned with rows.
    report.roi_intervals.push_back(
        row.error ? std::nullopt : roi_interval(row.days, row.variant.name, options.interval));
  }
  // The first fold serves only as history, so fewer than two folds leave nothing to walk.
  if (options.folds >= 2)
    report.walk_forward = walk_forward(report.rows, options.folds, options.metric);
  report.bands = fill_bands(report.rows);
  if (!options.heat_x.empty() && !options.heat_y.empty()) {
    report.heat = heat_map(report.rows, options.heat_x, options.heat_y, options.heat_metric);
  }
  return report;
}

}  // namespace korrin::sweep
