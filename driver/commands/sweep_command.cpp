/*
 * Replays a grid of variants and renders their rows as a table, CSV, JSON and report files, or
 * joins the shards of such a sweep. A sweep turns its options into a SweepPlan, runs it, and then
 * either prints the whole grid's results or writes a shard file and prints that shard's rows; the
 * merge reads shard files back and ends in the same print_results. Reports refer to variants by
 * their place in the grid, so grid order is kept for them and sorting works on copies. Errors
 * leave as CLI::RuntimeError with the exit code.
 */
#include "commands/sweep_command.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>

#include "commands/progress.h"
#include "commands/text_table.h"
#include "jobs/sweep_grid.h"
#include "jobs/sweep_run.h"
#include "jobs/sweep_shard.h"
#include "korrin/log.h"
#include "korrin/web.h"
#include "log/logging.h"
#include "run/exit_code.h"

namespace korrin::driver {
namespace {

using Row = sweep::VariantResult;

// A sortable figure of a row; absent when the row lacks it.
using Figure = std::function<std::optional<double>(const Row&)>;

// One entry serves both the list of names that --sort accepts and the look-up in sort_rows, so
// adding a column here is enough to make it sortable.
struct SortColumn {
  const char* name;
  Figure figure;
  bool ascending;  // smaller is better
};

// Gives whole numbers the same type as the other figures so that one comparison serves them all; a
// double holds integers exactly up to 2^53.
std::optional<double> count(std::uint64_t n) { return static_cast<double>(n); }

// Built on the first call and kept for the life of the program, so references and iterators into
// it stay valid. The variant's name is not in the list: it is text and has no Figure, and
// sort_rows handles it by itself.
const std::vector<SortColumn>& sort_columns() {
  static const std::vector<SortColumn> columns = {
      {"orders", [](const Row& r) { return count(r.orders); }, false},
      {"won", [](const Row& r) { return count(r.won); }, false},
      {"stake", [](const Row& r) { return std::optional(r.stake); }, false},
      {"fees", [](const Row& r) { return std::optional(r.fees); }, false},
      {"net_pnl", [](const Row& r) { return std::optional(r.net_pnl); }, false},
      {"roi", [](const Row& r) { return r.roi; }, false},
      {"max_drawdown", [](const Row& r) { return std::optional(r.max_drawdown); }, true},
      {"sharpe", [](const Row& r) { return r.sharpe; }, false},
      {"brier", [](const Row& r) { return r.brier; }, true},
      {"maker_placed", [](const Row& r) { return count(r.maker_placed); }, false},
      {"maker_filled", [](const Row& r) { return count(r.maker_filled); }, false},
      {"maker_fill_rate", [](const Row& r) { return r.maker_fill_rate; }, false},
      {"maker_pnl", [](const Row& r) { return r.maker_pnl; }, false},
  };
  return columns;
}

// Adding 0.0 turns a negative zero into a plain one, so an empty sum prints as "0.00" and not
// "-0.00".
std::string money(double usd) { return fmt::format("{:.2f}", usd + 0.0); }
// Three decimals for people to read, with "-" for an absent value: 0.12345 gives "0.123". Zero is
// treated as in money().
std::string ratio(const std::optional<double>& value) {
  return value ? fmt::format("{:.3f}", *value + 0.0) : "-";
}
// The "{}" format writes the shortest digits that read back as the same double, so 0.1 stays "0.1"
// and nothing is rounded away. An absent value becomes an empty CSV cell.
std::string full(const std::optional<double>& value) {
  return value ? fmt::format("{}", *value) : "";
}
// An absent value becomes JSON null, which keeps the key in place for readers.
nlohmann::json json_of(const std::optional<double>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json();
}

}  // namespace

const std::vector<std::string>& sweep_sort_columns() {
  // Derived from sort_columns() with "variant" put in front, so the names offered to --sort and
  // the columns sort_rows can find stay the same set.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out = {"variant"};
    for (const auto& c : sort_columns()) out.emplace_back(c.name);
    return out;
  }();
  return names;
}

// Takes the rows by value and sorts that copy, leaving the caller's order alone. Returns nothing
// for a column it does not know. The sorts are stable, so rows with equal figures keep the order
// they came in, which for a whole grid is the grid's order.
std::optional<std::vector<Row>> sort_rows(std::vector<Row> rows, std::string_view column) {
  // Names compare character by character, not as numbers: "v10" comes before "v2".
  if (column == "variant") {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.variant.name < b.variant.name; });
    return rows;
  }
  const auto& columns = sort_columns();
  const auto it = std::find_if(columns.begin(), columns.end(),
                               [&](const SortColumn& c) { return column == c.name; });
  if (it == columns.end()) return std::nullopt;
  // A failed variant counts as having no figure, whatever its fields hold, so it cannot win a
  // column with figures left from a run that broke off.
  const auto key = [&](const Row& r) { return r.error ? std::nullopt : it->figure(r); };
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    const auto x = key(a), y = key(b);
    // Rows without a figure go last in both directions: roi values 0.2, absent and 0.5 come out as
    // 0.5, 0.2, absent. When both lack one the answer is false, making them equal, as the strict
    // ordering that the sort needs demands.
    if (!x || !y) return x.has_value() && !y.has_value();
    return it->ascending ? *x < *y : *x > *y;
  });
  return rows;
}

std::string sweep_table(const std::vector<Row>& rows) {
  // The heading and the rows below are matched by position, 16 cells each, so a column must be
  // added to both at the same place.
  std::vector<std::vector<std::string>> cells = {
      {"variant", "orders", "won", "stake", "fees", "net_pnl", "roi", "max_dd", "sharpe", "brier",
       "maker", "filled", "fill_rate", "maker_pnl", "candidates", "error"}};
  for (const Row& r : rows) {
    cells.push_back({r.variant.name, std::to_string(r.orders), std::to_string(r.won),
                     money(r.stake), money(r.fees), money(r.net_pnl), ratio(r.roi),
                     money(r.max_drawdown), ratio(r.sharpe), ratio(r.brier),
                     std::to_string(r.maker_placed), std::to_string(r.maker_filled),
                     ratio(r.maker_fill_rate), r.maker_pnl ? money(*r.maker_pnl) : "-",
                     std::to_string(r.funnel.candidate_count), r.error.value_or("")});
  }
  // Sized from the heading, so a new figure column is right-aligned without a change here; the
  // first and last columns hold text and align left.
  std::vector<bool> right(cells[0].size(), true);
  right.front() = false;
  right.back() = false;
  return aligned_table(cells, right);
}

// Collects the keys in the order of first appearance, each once: variants that set a, b and then
// b, c give a, b, c. The result therefore depends on the row order, which is why callers pass
// unsorted rows.
std::vector<std::string> setting_keys(const std::vector<Row>& rows) {
  std::vector<std::string> keys;
  for (const Row& r : rows) {
    for (const auto& s : r.variant.settings) {
      if (std::find(keys.begin(), keys.end(), s.key) == keys.end()) keys.push_back(s.key);
    }
  }
  return keys;
}

namespace {

// The grid's keys come between the variant's name and its figures.
std::vector<std::string> csv_heading(const std::vector<std::string>& keys) {
  // csv_cells must produce its cells in exactly this order, since the two lists are joined by
  // position alone: the name, one cell per key, then 23 fixed cells.
  std::vector<std::string> heading = {"variant"};
  heading.insert(heading.end(), keys.begin(), keys.end());
  heading.insert(heading.end(), {"orders",
                                 "won",
                                 "stake",
                                 "fees",
                                 "net_pnl",
                                 "roi",
                                 "max_drawdown",
                                 "sharpe",
                                 "brier",
                                 "maker_placed",
                                 "maker_filled",
                                 "maker_fill_rate",
                                 "maker_pnl",
                                 "candidates",
                                 "priority_candidates",
                                 "event_cap_skipped",
                                 "fee_lookup_failed",
                                 "fee_gate_skipped",
                                 "exposure_cap_skipped",
                                 "duplicate_skipped",
                                 "new_orders",
                                 "days",
                                 "error"});
  return heading;
}

// Empty when the row's variant does not set `key`: the grid need not set every key in every
// variant.
std::string setting_cell(const Row& r, const std::string& key) {
  const auto& settings = r.variant.settings;
  const auto it = std::find_if(settings.begin(), settings.end(),
                               [&](const sweep::Setting& s) { return s.key == key; });
  return it != settings.end() ? setting_text(*it) : "";
}

// Figures in full precision, unlike the table: the CSV is read by programs.
std::vector<std::string> csv_cells(const Row& r, const std::vector<std::string>& keys) {
  const auto& f = r.funnel;
  // The same `keys` as the heading's must be passed here; a key that this row does not set still
  // takes up a cell, which keeps the later columns in place.
  std::vector<std::string> cells = {r.variant.name};
  for (const std::string& key : keys) cells.push_back(setting_cell(r, key));
  cells.insert(cells.end(), {std::to_string(r.orders),
                             std::to_string(r.won),
                             fmt::format("{}", r.stake),
                             fmt::format("{}", r.fees),
                             fmt::format("{}", r.net_pnl),
                             full(r.roi),
                             fmt::format("{}", r.max_drawdown),
                             full(r.sharpe),
                             full(r.brier),
                             std::to_string(r.maker_placed),
                             std::to_string(r.maker_filled),
                             full(r.maker_fill_rate),
                             full(r.maker_pnl),
                             std::to_string(f.candidate_count),
                             std::to_string(f.priority_candidate_count),
                             std::to_string(f.event_cap_skipped),
                             std::to_string(f.fee_lookup_failed),
                             std::to_string(f.fee_gate_skipped),
                             std::to_string(f.exposure_cap_skipped),
                             std::to_string(f.duplicate_skipped),
                             std::to_string(f.new_orders),
                             std::to_string(r.days.size()),
                             r.error.value_or("")});
  return cells;
}

}  // namespace

// The caller chooses the keys, so the columns can follow the grid's order while the rows follow
// the sort. Without rows the result is the heading alone.
std::string sweep_csv(const std::vector<Row>& rows, const std::vector<std::string>& keys) {
  std::string out = csv_text({csv_heading(keys)});
  for (const Row& r : rows) out += csv_text({csv_cells(r, keys)});
  return out;
}

nlohmann::json sweep_json(const std::vector<Row>& rows) {
  nlohmann::json out = nlohmann::json::array();
  for (const Row& r : rows) {
    nlohmann::json settings = nlohmann::json::object();
    for (const auto& s : r.variant.settings) settings[s.key] = s.value;
    // figures_json supplies the figures, and the name and settings are put in afterwards, so these
    // two keys hold the values set here. A variant without settings gets an empty object, not
    // null.
    nlohmann::json row = figures_json(r);
    row["variant"] = r.variant.name;
    row["settings"] = std::move(settings);
    out.push_back(std::move(row));
  }
  return out;
}

namespace {

// roi and sharpe may be absent and then become null; the other totals are plain numbers.
nlohmann::json totals_json(const sweep::Totals& t) {
  return {{"days", t.days},       {"orders", t.orders},    {"stake", t.stake},
          {"net_pnl", t.net_pnl}, {"roi", json_of(t.roi)}, {"sharpe", json_of(t.sharpe)}};
}

// A two-element array, low first, or null when there is no range.
nlohmann::json range_json(const std::optional<sweep::Range>& r) {
  return r ? nlohmann::json::array({r->low, r->high}) : nlohmann::json();
}

std::string range_text(const std::optional<sweep::Range>& r, bool as_money) {
  if (!r) return "-";
  // A range of 0.1 to 0.25 reads "0.10 to 0.25" as money and "0.100 to 0.250" as a ratio.
  const auto one = [&](double v) { return as_money ? money(v) : ratio(v); };
  return one(r->low) + " to " + one(r->high);
}

}  // namespace

// Holds a section for the walk-forward and one for the fill bands, each present only when the
// report has it, so the text can be empty. Each section starts with a line break that sets it
// apart from the table printed before it.
std::string sweep_report_text(const sweep::Report& report) {
  std::string out;
  if (const auto& w = report.walk_forward) {
    out += fmt::format(
        "\nwalk-forward by {}: {} fold(s); each fold's pick is the best on the folds before it\n",
        sweep::metric_name(w->metric), w->folds.size());
    std::vector<std::vector<std::string>> table = {
        {"fold", "dates", "picked", "net pnl", "in-sample best's net pnl"}};
    for (std::size_t i = 0; i < w->folds.size(); ++i) {
      const sweep::Fold& f = w->folds[i];
      // Folds are numbered from 1 for the reader. A fold without a pick shows "-" for both name
      // and net pnl, because 0.00 would look like a result that was earned.
      table.push_back({std::to_string(i + 1), f.first_date + " to " + f.last_date,
                       f.chosen ? f.chosen_name : "-",
                       f.chosen ? money(f.chosen_totals.net_pnl) : "-",
                       money(f.in_sample_totals.net_pnl)});
    }
    out += aligned_table(table, {false, false, false, true, true}, "  ");
    // Both sides are summed over the same folds, which makes them comparable: one is what picking
    // ahead of time earned, the other what the variant chosen with hindsight earned there.
    out += fmt::format(
        "walked forward: net pnl {} on stake {} (roi {}); in-sample best ({}) on the same folds: "
        "net pnl {} on stake {} (roi {})\n",
        money(w->walked.net_pnl), money(w->walked.stake), ratio(w->walked.roi),
        w->in_sample_best ? w->in_sample_name : "none", money(w->in_sample.net_pnl),
        money(w->in_sample.stake), ratio(w->in_sample.roi));
    if (const auto& d = w->deflated) {
      out += fmt::format(
          "deflated Sharpe ratio of the in-sample best: {:.3f} (daily Sharpe {:.3f} over {} days "
          "against {:.3f} expected of the best of {} variants without skill)\n",
          d->probability, d->sharpe, d->days, d->expected_max, d->trials);
    } else {
      out += "deflated Sharpe ratio: not available (too few variants or days)\n";
    }
  }
  if (!report.bands.empty()) {
    out += "\nfill-assumption bands (variants alike but for maker_queue_model)\n";
    std::vector<std::vector<std::string>> table = {
        {"shared settings", "variants", "fill rate", "maker pnl", "net pnl", "only optimistic"}};
    for (const sweep::FillBand& b : report.bands) {
      std::string shared;
      // Joins the shared settings with single spaces, as in "a=1 b=2". The space is added before
      // each setting but the first, and a band with nothing in common prints "-" below.
      for (const auto& s : b.settings)
        shared += (shared.empty() ? "" : " ") + s.key + "=" + s.value;
      table.push_back({shared.empty() ? "-" : shared, std::to_string(b.members.size()),
                       range_text(b.maker_fill_rate, false), range_text(b.maker_pnl, true),
                       range_text(b.net_pnl, true), b.optimistic_only ? "yes" : "no"});
    }
    out += aligned_table(table, {false, true, true, true, true, false}, "  ");
  }
  return out;
}

nlohmann::json sweep_report_json(const sweep::Report& report) {
  // A json value made without contents is null, so this stays null in the output when no
  // walk-forward was made; `deflated` below works the same way.
  nlohmann::json walk;
  if (const auto& w = report.walk_forward) {
    nlohmann::json folds = nlohmann::json::array();
    for (const sweep::Fold& f : w->folds) {
      folds.push_back({{"first_date", f.first_date},
                       {"last_date", f.last_date},
                       {"dates", f.dates},
                       {"chosen", f.chosen ? nlohmann::json(f.chosen_name) : nlohmann::json()},
                       {"chosen_totals", totals_json(f.chosen_totals)},
                       {"in_sample_totals", totals_json(f.in_sample_totals)}});
    }
    nlohmann::json deflated;
    if (const auto& d = w->deflated) {
      // The deflated ratio names its variant by index into report.rows, so the rows must still be
      // in the order the report was made from. Writing the name into the output frees readers from
      // that order.
      deflated = {{"variant", report.rows[d->variant].variant.name},
                  {"sharpe", d->sharpe},
                  {"trials", d->trials},
                  {"trials_variance", d->trials_variance},
                  {"expected_max", d->expected_max},
                  {"days", d->days},
                  {"skewness", d->skewness},
                  {"kurtosis", d->kurtosis},
                  {"probability", d->probability}};
    }
    walk = {{"metric", sweep::metric_name(w->metric)},
            {"folds", std::move(folds)},
            {"in_sample_best",
             w->in_sample_best ? nlohmann::json(w->in_sample_name) : nlohmann::json()},
            {"walked", totals_json(w->walked)},
            {"in_sample", totals_json(w->in_sample)},
            {"deflated_sharpe", std::move(deflated)}};
  }
  nlohmann::json bands = nlohmann::json::array();
  for (const sweep::FillBand& b : report.bands) {
    nlohmann::json settings = nlohmann::json::object();
    for (const auto& s : b.settings) settings[s.key] = s.value;
    nlohmann::json members = nlohmann::json::array();
    // Band members are indexes of the same kind and are written as names for the same reason.
    for (const std::size_t i : b.members) members.push_back(report.rows[i].variant.name);
    bands.push_back({{"settings", std::move(settings)},
                     {"variants", std::move(members)},
                     {"maker_fill_rate", range_json(b.maker_fill_rate)},
                     {"maker_pnl", range_json(b.maker_pnl)},
                     {"net_pnl", range_json(b.net_pnl)},
                     {"optimistic_only", b.optimistic_only}});
  }
  // The variants come out in the order of report.rows; print_results replaces this entry when it
  // wants them sorted.
  return {{"variants", sweep_json(report.rows)},
          {"walk_forward", std::move(walk)},
          {"fill_bands", std::move(bands)}};
}

namespace {

// What the sweep and its merge print and write of the rows.
struct OutputOptions {
  // Empty when no files are to be written.
  std::string out;
  std::string sort = "net_pnl";
  std::string format = "table";
  // 0 means that no walk-forward was asked for; the option itself accepts 2 to 1000, so 0 cannot
  // come from the command line.
  int walk_forward = 0;
  std::string metric = "net_pnl";
  // Either empty or exactly two keys, as the option's expected(2) sees to: the x key first, then
  // the y key.
  std::vector<std::string> heat;
};

struct SweepOptions {
  std::string grid;
  std::vector<std::string> periods;
  // 0 means not given, since the option accepts 1 to 4096.
  unsigned jobs = 0;
  bool keep_ledgers = false;
  // Text of the form "I/N", or empty for a run of the whole grid.
  std::string shard;
  OutputOptions output;
};

struct MergeOptions {
  std::vector<std::string> inputs;
  OutputOptions output;
};

// Compares with metric_name instead of a second list of spellings, so the text accepted here is
// the text that reports print.
std::optional<sweep::Metric> parse_metric(std::string_view text) {
  for (const auto m : {sweep::Metric::NetPnl, sweep::Metric::Roi, sweep::Metric::Sharpe}) {
    if (sweep::metric_name(m) == text) return m;
  }
  return std::nullopt;
}

// Ends the command from any depth by throwing, so destructors on the way out still run. It does
// not return, which is why callers use a result right after their check without an else branch.
[[noreturn]] void stop(const std::string& message, Outcome outcome) {
  std::cerr << "korrin: sweep: " << message << '\n';
  throw CLI::RuntimeError(exit_code(outcome));
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  // Checked after close() because the stream buffers: a full disk may show only when the last
  // bytes are flushed. A file that could not be opened ends here too, as the failed state sticks
  // through the writes.
  if (!file) stop(fmt::format("cannot write {}", path.string()), Outcome::Failed);
}

// Does nothing without --out. Missing parent folders are made as well, and a folder that exists
// already is no error.
void create_out(const std::string& out) {
  if (out.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  if (ec) stop(fmt::format("cannot create {}: {}", out, ec.message()), Outcome::Failed);
}

// Exit code 1 when a variant failed: its row says why.
void end_with(const std::vector<Row>& rows) {
  // Flushed first, so the results are out before the exception below ends the command.
  std::cout << std::flush;
  const bool any_failed =
      std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.error.has_value(); });
  if (any_failed) throw CLI::RuntimeError(exit_code(Outcome::PartlyFailed));
}

// Prints the rows of a whole grid and the report made of them, and writes them to --out.
void print_results(const std::vector<Row>& grid_rows, const OutputOptions& options) {
  sweep::ReportOptions report_options;
  report_options.folds = options.walk_forward;
  // The option's check has already limited the text to the three metric names; net_pnl is the
  // fallback for a text that parse_metric does not know. The heat map ranks by the same metric.
  report_options.metric = parse_metric(options.metric).value_or(sweep::Metric::NetPnl);
  report_options.heat_metric = report_options.metric;
  if (options.heat.size() == 2) {
    report_options.heat_x = options.heat[0];
    report_options.heat_y = options.heat[1];
  }
  // The report refers to variants by their place in the grid: sorting comes after.
  sweep::Report report = sweep::make_report(grid_rows, report_options);
  // Dereferenced below without a check: --sort accepts only names from sweep_sort_columns(), and
  // sort_rows knows each of them.
  auto rows = sort_rows(grid_rows, options.sort);
  // Keeps the unsorted rows in the report, because its bands and its deflated ratio point into
  // them by index.
  report.rows = grid_rows;
  // Of the grid's order, whatever the sort.
  const auto keys = setting_keys(grid_rows);
  // The three files are written whatever --format says, and before anything goes to standard
  // output, so a failed write ends the command without printed results.
  if (!options.out.empty()) {
    const std::filesystem::path out(options.out);
    auto json = sweep_report_json(report);
    // Only the list of variants is put in sorted order. The rest of the document is unaffected,
    // since it names variants instead of giving their indexes.
    json["variants"] = sweep_json(*rows);
    write_file(out / "results.json", json.dump(2) + "\n");
    write_file(out / "results.csv", sweep_csv(*rows, keys));
    write_file(out / "report.html", web::sweep_report(report));
  }
  if (options.format == "csv") {
    std::cout << sweep_csv(*rows, keys);
  } else if (options.format == "json") {
    auto json = sweep_report_json(report);
    json["variants"] = sweep_json(*rows);
    std::cout << json.dump(2) << '\n';
  } else {
    std::cout << sweep_table(*rows) << sweep_report_text(report);
  }
  end_with(*rows);
}

// A shard's own rows: the table, CSV or JSON array of them, without the report, which
// compares variants and so belongs to the merge of all shards.
void print_shard_rows(const std::vector<Row>& shard_rows, const OutputOptions& options) {
  // Sorting moves the rows within this shard only; their places in the grid are already stored in
  // the shard file that run() writes before calling this.
  auto rows = sort_rows(shard_rows, options.sort);
  if (options.format == "csv") {
    // The key columns come from this shard's variants alone, so a key that no variant of the shard
    // sets has no column here.
    std::cout << sweep_csv(*rows, setting_keys(shard_rows));
  } else if (options.format == "json") {
    std::cout << sweep_json(*rows).dump(2) << '\n';
  } else {
    std::cout << sweep_table(*rows);
  }
  end_with(*rows);
}

SweepPlan sweep_plan(const SweepOptions& options) {
  SweepPlan plan;
  plan.grid_path = options.grid;
  for (const auto& p : options.periods) plan.periods.emplace_back(p);
  plan.jobs = options.jobs;
  // The callback has refused --keep-ledgers without --out, so the path always has a folder in
  // front of it here.
  if (options.keep_ledgers)
    plan.ledgers_dir = std::filesystem::path(options.output.out) / "ledgers";
  return plan;
}

// The shard a --shard run takes, and the stamp of the inputs its file carries.
struct ShardRun {
  Shard shard;
  SweepStamp stamp;
};

// Returns nothing for a run of the whole grid. A malformed shard text is a usage error, while
// inputs that cannot be stamped count as a failure.
std::optional<ShardRun> shard_run(const std::string& text, const SweepPlan& plan) {
  if (text.empty()) return std::nullopt;
  auto parsed = parse_shard(text);
  if (!parsed) stop(parsed.error().message, Outcome::Usage);
  // Stamped before the run: a grid or period that cannot be read stops it before hours of
  // work, and the stamp is of the inputs as the run found them.
  auto stamped = sweep_stamp(plan.grid_path, plan.periods);
  if (!stamped) stop(stamped.error().message, Outcome::Failed);
  return ShardRun{*parsed, std::move(*stamped)};
}

// Runs the variants with a progress line on standard error.
SweepOutcome run_with_progress(const SweepPlan& plan, const std::optional<Shard>& shard) {
  const bool terminal = is_terminal(stderr);
  ProgressMeter meter(stderr, terminal, "sweep", "variants", ProgressMeter::Pace::SinceStart);
  // `done` is already a count of finished variants, so it goes to the meter as it is, unlike the
  // 0-based step index of the replay command.
  const auto progress = [&meter](const Row& row, std::size_t done, std::size_t total) {
    // Said as it happens: the row's error column comes only with the table at the end.
    if (row.error) {
      log::warn("korrin::driver", "sweep variant failed",
                {{"variant", row.variant.name}, {"reason", *row.error}});
    }
    meter.update(done, total, row.variant.name);
  };
  if (terminal) clear_progress_line_before_log_lines(true);
  auto outcome = run_sweep(plan, progress, shard);
  if (terminal) clear_progress_line_before_log_lines(false);
  // An error here means that the sweep as a whole could not be run. A single failed variant does
  // not end up here: it stays in the outcome as a row with an error.
  if (!outcome) stop(outcome.error().message, Outcome::Failed);
  return std::move(*outcome);
}

// Goes to standard error, which keeps standard output clean for CSV or JSON. Replay and row times
// add up the threads and can exceed the time of the variants step: four threads replaying for 10 s
// each show 40 s of replays in about 10 s of variants.
void print_times(const SweepOutcome& outcome, const SweepPlan& plan) {
  const auto& t = outcome.times;
  std::cerr << fmt::format(
      "sweep: {} variants; parse {:.2f} s, variants {:.2f} s (replays {:.2f} s, rows {:.2f} s "
      "summed over threads)\n",
      outcome.rows.size(), t.parse.count(), t.run.count(), t.replay.count(), t.rows.count());
  // Set by run() only when --out was given, so without it no logs are mentioned.
  if (plan.logs_dir) {
    std::cerr << fmt::format(
        "sweep: the log of each variant is {}/INDEX.log (INDEX its place in the grid, from 0); "
        "{} of them hold warnings or errors\n",
        plan.logs_dir->string(), outcome.logs_with_problems);
  }
}

// A shard writes its rows, with their places in the grid, for the merge to join.
void write_shard(const SweepOutcome& outcome, const ShardRun& run, const OutputOptions& output) {
  // outcome.variants is the size of the whole grid and outcome.rows holds just this shard's part.
  // The stamp was taken before the run and travels with the rows.
  ShardResults results{run.shard, outcome.variants, run.stamp, {}};
  // places[i] is the grid index of rows[i]. Shard 2 of 3 over a grid of 8 variants takes the
  // indexes 1, 4 and 7, so its rows 0, 1 and 2 are stored with those places.
  for (std::size_t i = 0; i < outcome.rows.size(); ++i)
    results.rows.push_back({outcome.places[i], outcome.rows[i]});
  auto written = write_shard_file(output.out, results);
  if (!written) stop(written.error().message, Outcome::Failed);
  std::cerr << fmt::format(
      "sweep: shard {} of {}: {} of {} variants written to {}; join the shards with korrin sweep "
      "merge {}\n",
      run.shard.index, run.shard.count, outcome.rows.size(), outcome.variants, written->string(),
      output.out);
}

// The order matters: the shard text and the inputs are checked first, then the output folder is
// made, and only then does the long run start, so a mistake in any of them costs no work.
void run(const SweepOptions& options) {
  SweepPlan plan = sweep_plan(options);
  const std::optional<ShardRun> shard = shard_run(options.shard, plan);
  create_out(options.output.out);
  if (!options.output.out.empty())
    plan.logs_dir = std::filesystem::path(options.output.out) / "logs";
  const SweepOutcome outcome =
      run_with_progress(plan, shard ? std::optional<Shard>(shard->shard) : std::nullopt);
  print_times(outcome, plan);
  if (!shard) return print_results(outcome.rows, options.output);
  // The file is written before the rows are printed, because printing ends with an exception when
  // a variant failed; a shard with failed variants can still be merged that way.
  write_shard(outcome, *shard, options.output);
  print_shard_rows(outcome.rows, options.output);
}

// Takes the rows from the shard files in place of a run and treats them as the whole grid's, so
// --sort, --walk-forward and --heat act on them as they do after an unsharded sweep. The output
// folder is made only once the merge has succeeded.
void merge(const MergeOptions& options) {
  std::vector<std::filesystem::path> inputs(options.inputs.begin(), options.inputs.end());
  auto files = find_shard_files(inputs);
  if (!files) stop(files.error().message, Outcome::Failed);
  auto rows = merge_shards(*files);
  if (!rows) stop(rows.error().message, Outcome::Failed);
  std::cerr << fmt::format("sweep merge: {} variants from {} shard files\n", rows->size(),
                           files->size());
  create_out(options.output.out);
  print_results(*rows, options.output);
}

// The options of what is printed and written, alike for the sweep and its merge.
void add_output_options(CLI::App& command, OutputOptions& options, const std::string& out_help) {
  // The options are bound by reference and filled during parsing, after this function has
  // returned; both callers pass a member of an object that their callback keeps alive.
  command.add_option("--out", options.out, out_help)->type_name("DIR");
  command.add_option("--sort", options.sort, "the column to sort by (default: net_pnl)")
      ->check(CLI::IsMember(sweep_sort_columns()));
  command.add_option("--format", options.format, "table (default), csv or json")
      ->check(CLI::IsMember({"table", "csv", "json"}));
  // Two folds are the least that make sense, because a pick needs at least one earlier fold to be
  // based on.
  command
      .add_option("--walk-forward", options.walk_forward,
                  "split the target dates into K folds and pick each fold's variant on the "
                  "folds before it")
      ->type_name("K")
      ->check(CLI::Range(2, 1000));
  command
      .add_option("--metric", options.metric,
                  "what the walk-forward pick and the heat map rank by: net_pnl (default), roi "
                  "or sharpe")
      ->check(CLI::IsMember({"net_pnl", "roi", "sharpe"}));
  command
      .add_option("--heat", options.heat,
                  "two grid keys for the report's heat map (report.html in --out)")
      ->type_name("KEY KEY")
      ->expected(2);
}

void add_merge_command(CLI::App& sweep) {
  auto* command = sweep.add_subcommand(
      "merge",
      "join the shard files of a sweep run with --shard into the rows and report of the whole "
      "grid, as the sweep without --shard prints them");
  auto options = std::make_shared<MergeOptions>();
  command
      ->add_option("DIR", options->inputs,
                   "folders holding shard-I-of-N.json files (or the files themselves)")
      ->required()
      ->type_name("DIR...");
  add_output_options(*command, options->output,
                     "also write results.json, results.csv and report.html there");
  // Capturing the shared pointer by copy keeps the parsed options alive until the merge runs.
  command->callback([options] {
    use_summary_output();
    merge(*options);
  });
}

}  // namespace

void add_sweep_command(CLI::App& app) {
  auto* command = app.add_subcommand(
      "sweep",
      "replay every variant of a grid file over the same period(s), read once and run on "
      "several threads, and print one row of results per variant");
  // One object for the whole command: the positional arguments, the flags and the output options
  // are all bound to its members, so it must live as long as the callback does.
  auto options = std::make_shared<SweepOptions>();
  // Not required by CLI11: `korrin sweep merge DIR...` goes without them.
  command->add_option("GRID", options->grid, "the grid file (TOML; see docs/sweep.md)")
      ->type_name("GRID.toml");
  command
      ->add_option("PERIOD", options->periods,
                   "period or recording folders, replayed in order into each variant's ledger")
      ->type_name("PERIOD...");
  command->add_option("--jobs", options->jobs, "variants run at once (default: one per core)")
      ->check(CLI::Range(1u, 4096u));
  add_output_options(*command, options->output,
                     "also write results.json, results.csv and report.html there (with "
                     "--shard: the shard file shard-I-of-N.json alone), and each variant's log "
                     "lines to DIR/logs/INDEX.log");
  command->add_flag("--keep-ledgers", options->keep_ledgers,
                    "keep each variant's ledger as DIR/ledgers/INDEX.db (needs --out)");
  command
      ->add_option("--shard", options->shard,
                   "run the variants whose index in the grid (from 0) is I-1 modulo N and write "
                   "them to DIR/shard-I-of-N.json (needs --out); join with korrin sweep merge")
      ->type_name("I/N");
  add_merge_command(*command);
  command->callback([command, options] {
    // CLI11 runs the callback of a command as well as that of its subcommand, so the sweep has to
    // step aside here when `merge` was given.
    if (command->got_subcommand("merge")) return;
    // Takes the place of required(), which would make the merge ask for GRID and PERIOD too.
    if (options->grid.empty() || options->periods.empty())
      stop("needs GRID and at least one PERIOD (or: korrin sweep merge DIR...)", Outcome::Usage);
    if (options->keep_ledgers && options->output.out.empty())
      stop("--keep-ledgers needs --out DIR", Outcome::Usage);
    if (!options->shard.empty()) {
      if (options->output.out.empty()) stop("--shard needs --out DIR", Outcome::Usage);
      // Both options would compare variants, and a shard holds only some of them. walk_forward
      // differs from 0 exactly when the option was given.
      if (options->output.walk_forward != 0 || !options->output.heat.empty()) {
        stop("--walk-forward and --heat compare the whole grid: give them to korrin sweep merge",
             Outcome::Usage);
      }
    }
    use_summary_output();
    // Reached only after the option checks above, so run() and its helpers can rely on --out being
    // there whenever a shard or kept ledgers were asked for.
    run(*options);
  });
}

}  // namespace korrin::driver
