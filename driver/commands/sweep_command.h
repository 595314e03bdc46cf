#pragma once
// `korrin sweep GRID.toml PERIOD...`: replays every variant of a grid file over the periods
// (jobs/sweep.h) and prints one row per variant as an aligned table, CSV or JSON.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korrin/sweep.h"

namespace CLI {
class App;
}

namespace korrin::driver {

// The columns rows can be sorted by, in table order: "variant" (by name, A to Z), the
// figures, largest first, except "max_drawdown" and "brier", smallest first. Rows without the
// figure, and failed variants, come last; ties keep the grid's order.
const std::vector<std::string>& sweep_sort_columns();

// `rows` in the grid's order, sorted by `column`; nullopt for a column not listed above.
std::optional<std::vector<sweep::VariantResult>> sort_rows(std::vector<sweep::VariantResult> rows,
                                                           std::string_view column);

// The aligned table: one line per row, money to the cent, ratios to 3 decimals.
std::string sweep_table(const std::vector<sweep::VariantResult>& rows);
// The keys the variants of `rows` set ("kelly_fraction", "driver.trend_cash_usd"), each once,
// in the order they first appear: for rows in the grid's order, the grid's key order.
std::vector<std::string> setting_keys(const std::vector<sweep::VariantResult>& rows);
// CSV with a heading line: the variant's name, then one column per key of `keys` with the
// value the variant sets (setting_text: a string without its quotes; empty where the variant
// keeps the base configuration's), then every figure in full precision, absent figures empty.
std::string sweep_csv(const std::vector<sweep::VariantResult>& rows,
                      const std::vector<std::string>& keys);
// An array of one object per row (keys as the CSV's columns, plus "settings", "funnel" and
// "days"); absent figures are null.
nlohmann::json sweep_json(const std::vector<sweep::VariantResult>& rows);

// What the report adds to the rows, as text under the table: the walk-forward run and the
// fill-assumption bands; empty when the report has neither.
std::string sweep_report_text(const sweep::Report& report);
// The whole report as JSON: {"variants": sweep_json of the rows, "walk_forward": null or the
// run, "fill_bands": [...]}.
nlohmann::json sweep_report_json(const sweep::Report& report);

// Adds the `sweep` subcommand to `app`. Exit code 1 when it stops on an error and when a
// variant failed (its row says why); 0 otherwise.
void add_sweep_command(CLI::App& app);

}  // namespace korrin::driver
