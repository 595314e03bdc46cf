/*
 * Prints the current edges as an aligned table, followed by a line of counts. run_report opens a
 * read-only context on the live sources, lets analyze price the buckets and hands the result to
 * format_edges; the exit code comes back through run_in_context, and the subcommand's callback
 * raises it when it is not 0. A forecast outage is reported after the table, so a failing exit
 * code can come with a printed table.
 */
#include "commands/report_command.h"

#include <fmt/format.h>

#include <iostream>
#include <memory>

#include "commands/command.h"
#include "commands/job_command.h"
#include "commands/text_table.h"
#include "run/exit_code.h"

namespace korrin::driver {
namespace {

// Three decimals, or "-" for an absent value, which keeps a missing quote apart from a price of
// 0.000.
std::string price(const std::optional<double>& value) {
  return value ? fmt::format("{:.3f}", *value) : "-";
}

// Like price() but with the sign shown for gains too: 0.031 gives "+0.031".
std::string signed_edge(const std::optional<double>& value) {
  return value ? fmt::format("{:+.3f}", *value) : "-";
}

}  // namespace

std::string format_edges(const Analysis& analysis) {
  // The first row is the heading. Each row must have the same 11 cells in the same order, and the
  // alignment flags at the end are matched to them by position, so a new column needs a change in
  // all three places.
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"event", "bucket", "bid", "ask", "quotes", "p_raw", "p_family", "p_yes",
                  "edge_yes", "edge_no", "signal"});
  for (const PricedBucket& p : analysis.priced) {
    const auto& s = p.snapshot;
    // `event` is an index into analysis.events, not the event itself, so the two lists must come
    // from the same analysis.
    const gamma::WeatherEvent& event = analysis.events[p.event];
    std::string signal = "-";
    // A bucket without a signal keeps "-"; otherwise the cell holds side, price and stake in that
    // order.
    if (p.signal) {
      signal = fmt::format("{} {:.3f} ${:.2f}", edge::as_str(p.signal->side), p.signal->price,
                           p.signal->stake_usd);
    }
    rows.push_back({fmt::format("{} {} {}", event.city, gamma::as_str(s.kind), s.target_date),
                    s.bucket, price(s.best_bid), price(s.best_ask), s.quote_source,
                    fmt::format("{:.3f}", s.model_prob), price(s.model_prob_family),
                    fmt::format("{:.3f}", p.prob_yes), signed_edge(p.edge_yes),
                    signed_edge(p.edge_no), signal});
  }
  // Text columns (event, bucket, quotes, signal) align left, numbers right.
  return aligned_table(rows,
                       {false, false, true, true, false, true, true, true, true, true, false});
}

int run_report(const std::filesystem::path& config_path, std::ostream& out, std::ostream& err,
               const std::optional<std::string>& db) {
  return run_in_context(config_path, make_live_sources, err,
                        [&](Context& context) {
                          auto analysis = analyze(context, false);
                          if (!analysis) {
                            err << "korrin: " << analysis.error().message << '\n';
                            return exit_code(analysis.error());
                          }
                          out << format_edges(*analysis);
                          std::size_t events = 0;
                          // One flag per event, so the sum counts events and not buckets: flags
                          // true, false, true give 2, however many buckets those two events have.
                          for (const bool priced : analysis->priced_event) events += priced ? 1 : 0;
                          out << fmt::format(
                              "{} priced buckets in {} events; {} events not priced\n",
                              analysis->priced.size(), events, analysis->skipped);
                          // Edges that could not be priced for an outage are no answer.
                          if (const auto outage = forecast_outage(*analysis)) {
                            err << "korrin: report: " << outage->message << '\n';
                            return exit_code(*outage);
                          }
                          return exit_code(Outcome::Done);
                        },
                        {db, LedgerUse::Reads});
}

void add_report_command(CLI::App& app, const std::string& config_path) {
  CLI::App* report = app.add_subcommand(
      "report", "print the current edges of every priced bucket of the listing's open events");
  // CLI11 writes the option's text during parsing, after this function has returned, so the
  // callback's copy of the pointer has to keep it alive.
  auto db = std::make_shared<std::string>();
  add_db_option(*report, *db, LedgerUse::Reads, "its stored forecasts and biases are used");
  report->callback([&config_path, db] {
    require_config(config_path);
    if (const int code = run_report(config_path, std::cout, std::cerr, given_db(*db)); code != 0) {
      throw CLI::RuntimeError(code);
    }
  });
}

}  // namespace korrin::driver
