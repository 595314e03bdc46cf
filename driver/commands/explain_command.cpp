/*
 * Explains one order from what the ledger holds about it, as text or JSON, and can re-run its
 * cycle from a recording. run_explain() opens the ledger read-only, gathers the order's inputs and
 * builds one Explanation, which the section functions and their JSON counterparts only format.
 * Figures carry their source along, so that recorded, recomputed and currently configured values
 * can be told apart in both outputs. The optional re-run is made before anything is printed, so a
 * failure there leaves the output empty.
 */
#include "commands/explain_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <vector>

#include "commands/command.h"
#include "commands/text_table.h"
#include "jobs/explain_reader.h"
#include "run/exit_code.h"
#include "run/setup.h"
#include "sources/files.h"
#include "sources/settings.h"
#include "sources/stations.h"

namespace korrin::driver {
namespace {

using explain::Figure;
using explain::Source;

// Width of the labels of a section's lines.
constexpr std::size_t kLabelWidth = 18;

// Pads by display columns instead of bytes, since UTF-8 text such as "°C" takes more bytes than
// columns. Text at or beyond the width comes back whole: "edge" padded to 18 gets 14 spaces, while
// a label of 18 columns or more gets none and would touch its value.
std::string pad(const std::string& text, std::size_t width) {
  const std::size_t used = display_columns(text);
  return used >= width ? text : text + std::string(width - used, ' ');
}

// Where a shown figure comes from, when not simply recorded.
std::string tag(const Figure& f) {
  // An unmarked figure is one the ledger recorded; only values worked out later or taken from
  // today's settings need a mark.
  switch (f.source) {
    case Source::Recorded:
    case Source::NotRecorded:
      return "";
    case Source::Recomputed:
      return " (recomputed)";
    case Source::Setting:
      return " (current setting)";
  }
  return "";
}

std::string shown(const Figure& f, const char* pattern) {
  if (!f.value) return "not recorded";
  // The pattern is a run-time argument, so fmt cannot check it while compiling; a pattern that
  // does not suit the value throws when it is used.
  return fmt::format(fmt::runtime(pattern), *f.value) + tag(f);
}

std::string prob(const Figure& f) { return shown(f, "{:.4f}"); }
std::string usd(const Figure& f) { return shown(f, "${:.2f}"); }

std::string optional_text(const std::optional<std::string>& text) {
  return text ? *text : "not recorded";
}

// Keeps three answers apart: a check that could not be made is reported as "not checked", never as
// a mismatch.
std::string reproduced(const std::optional<bool>& same, const char* yes, const char* no) {
  if (!same) return "not checked";
  return *same ? yes : no;
}

// Lines of one section: a heading and "label  value" lines.
class Section {
 public:
  explicit Section(std::string heading) : text_(std::move(heading) + '\n') {}
  // Returns the section itself, so that lines can be chained even on a temporary, as the early
  // returns below do.
  Section& line(const std::string& label, const std::string& value) {
    text_ += "  " + pad(label, kLabelWidth) + value + '\n';
    return *this;
  }
  // Returns a copy, which outlives a temporary Section.
  std::string text() const { return text_; }

 private:
  std::string text_;
};

// Rows padded to their widest cell; columns in `right` align right.
std::string table(const std::vector<std::vector<std::string>>& rows,
                  const std::vector<bool>& right) {
  return aligned_table(rows, right, "  ");
}

// The only section built wholly from the order itself. Result, exit and maker lines appear only
// when their values exist, so an open order has none of the first two.
std::string order_section(const explain::Explanation& e) {
  std::string head =
      fmt::format("order {} ({} ledger{}), {}, booked {}", e.id, store::as_str(e.ledger),
                  e.strategy.empty() ? "" : ", " + e.strategy, e.status, e.booked_ts);
  Section s(head);
  s.line("event", fmt::format("{} ({}, {}, {})", e.event_slug, e.city, gamma::as_str(e.kind),
                              e.target_date));
  s.line("bucket", fmt::format("{}  market {}", e.bucket, e.market_id));
  s.line("side", fmt::format("{} at {:.4f}: {:.6f} shares for ${:.2f}", edge::as_str(e.side),
                             e.price, e.shares, e.usd));
  // The sign is forced, so that a gain of 3.5 reads "+3.50" and cannot be taken for an amount
  // without direction.
  if (e.pnl) s.line("result", fmt::format("{:+.2f} gross", *e.pnl));
  // The price decides whether there is an exit line; a reason without a price is not shown.
  if (e.exit_price) {
    s.line("exit", fmt::format("at {:.4f}{}", *e.exit_price,
                               e.exit_reason ? " (" + *e.exit_reason + ")" : std::string()));
  }
  // A snapshot id marks an order quoted on a book snapshot. The other maker fields are optional by
  // themselves: absent amounts print as 0.00 here and an absent expiry as "?", while the JSON
  // gives null for them.
  if (e.snapshot_id) {
    s.line("maker quote", fmt::format("on snapshot {}, {:.2f} shares queued ahead, expires {}, "
                                      "{:.2f} shares filled",
                                      *e.snapshot_id, e.queue_ahead.value_or(0.0),
                                      e.expires_ts.value_or("?"), e.filled_shares.value_or(0.0)));
  }
  return s.text();
}

// Shows how the cycle's candidates thinned out to the booked orders, which tells whether this
// order's rivals were refused and by which rule.
std::string cycle_section(const explain::Explanation& e) {
  // The heading is kept with a "not recorded" line, so that a reader sees the gap instead of
  // missing the section.
  if (!e.cycle) return Section("cycle").line("", "not recorded").text();
  const paper::Funnel& f = e.cycle->row.funnel;
  Section s(fmt::format("cycle {} at {}", e.cycle->id, e.cycle->row.ts));
  // Without an earlier cycle to name, this one is called the first.
  s.line("after", e.cycle_start ? "the cycle at " + *e.cycle_start : "the first cycle");
  s.line("funnel", fmt::format("{} candidates ({} priority), {} booked", f.candidate_count,
                               f.priority_candidate_count, f.new_orders));
  s.line("refused", fmt::format("duplicate {}, event cap {}, fee lookup failed {}, fee gate {}, "
                                "exposure cap {}",
                                f.duplicate_skipped, f.event_cap_skipped, f.fee_lookup_failed,
                                f.fee_gate_skipped, f.exposure_cap_skipped));
  return s.text();
}

// Describes the forecast batch in two stages that can fail apart: no batch id ends the section at
// once, while a known batch whose members are gone still shows its station and fetch time.
std::string forecast_section(const explain::Explanation& e) {
  if (!e.batch_id) return Section("forecast").line("batch", "not recorded").text();
  Section s(fmt::format("forecast batch {}", *e.batch_id));
  s.line("station", optional_text(e.station));
  s.line("fetched", optional_text(e.fetched_ts));
  std::string out = s.text();
  if (e.models.empty()) return out + "  members not recorded\n";
  std::vector<std::vector<std::string>> rows{
      {"model", "family", "counts", "members", "mean °C", "min °C", "max °C"}};
  for (const explain::ModelSummary& m : e.models) {
    // "counts" shows the model's required flag, so a model can be listed with its members and
    // still read "no".
    rows.push_back({m.model, m.family, m.required ? "yes" : "no", std::to_string(m.members),
                    fmt::format("{:.2f}", m.mean), fmt::format("{:.2f}", m.min),
                    fmt::format("{:.2f}", m.max)});
  }
  // One flag per column in the order of the heading: three text columns to the left, four numeric
  // ones to the right. A new column needs a flag here too.
  return out + table(rows, {false, false, false, true, true, true, true});
}

// Shows the correction applied to the members and whether it still leads to the stored
// probabilities.
std::string calibration_section(const explain::Explanation& e) {
  Section s("calibration");
  s.line("lead", e.lead_days ? fmt::format("{} days", *e.lead_days) : "not recorded");
  // Without a value, bias_from stands alone and has to explain the absence by itself; with one, it
  // follows in brackets as the origin.
  s.line("bias",
         e.bias.value ? fmt::format("{:.3f} °C ({})", *e.bias.value, e.bias_from) : e.bias_from);
  s.line("spread factor", shown(e.spread_factor, "{:.3f}"));
  // A failed check does not mean the ledger is wrong: the settings used here are the current ones
  // and may differ from those in force when the order was booked.
  s.line("check",
         reproduced(e.probabilities_reproduced,
                    "the batch's members with this bias and spread give the stored probabilities",
                    "the batch's members with this bias and spread do NOT give the stored "
                    "probabilities (the settings changed since)"));
  return s.text();
}

std::string probability_section(const explain::Explanation& e) {
  // The probabilities are those of the side bought, whereas the quotes in the next section are
  // those of the YES token.
  Section s(fmt::format("probabilities of {}", edge::as_str(e.side)));
  const auto mark = [&](const char* which) {
    return e.deciding == which ? std::string("  <- decided") : std::string();
  };
  s.line("raw", prob(e.p_raw));
  s.line("corrected", prob(e.p_corrected));
  s.line("family", prob(e.p_family));
  s.line("family corrected", prob(e.p_family_corrected) + mark("family_corrected"));
  s.line("decided by", e.decided_by);
  return s.text();
}

// Quotes are shown as the YES token's whichever side was bought; only the market probability at
// the end is turned to the order's side, and the line says so.
std::string quote_section(const explain::Explanation& e) {
  const std::string source = e.quote_source == "gamma" ? "listing (gamma)" : e.quote_source;
  // An empty source means that none was recorded; it gets words of its own so that the heading
  // does not end in nothing.
  Section s(fmt::format("quotes of the YES token, from {}",
                        source.empty() ? std::string("a source not recorded") : source));
  s.line("bid / ask", shown(e.best_bid, "{:.4f}") + " / " + shown(e.best_ask, "{:.4f}"));
  // One known side is enough to print the line: a bid size of 120 without an ask size gives
  // "120.00 / not recorded". Only when both are missing is the reason given instead.
  if (e.best_bid_size.value || e.best_ask_size.value) {
    s.line("sizes", shown(e.best_bid_size, "{:.2f}") + " / " + shown(e.best_ask_size, "{:.2f}"));
  } else {
    s.line("sizes", "unknown (listing quotes carry no size)");
  }
  s.line("market prob", prob(e.market_prob) + " of " + edge::as_str(e.side));
  return s.text();
}

// Sets the recorded entry fee against the one computed from the rate, then shows the edge on both
// sides of the fees.
std::string fee_section(const explain::Explanation& e) {
  Section s("fees and edge");
  // The plain "{}" prints the shortest digits that give the value back, so a small rate is not
  // rounded away as a fixed number of decimals could do.
  s.line("fee rate", shown(e.fee_rate, "{}") + ", exponent " + shown(e.fee_exponent, "{}"));
  s.line("entry fee", shown(e.entry_fee, "${:.6f}") + "; from the rate: " +
                          reproduced(e.entry_fee_reproduced, "the same", "DIFFERENT"));
  // The forced sign makes an edge that the fees turned negative stand out, as "+0.0100 before
  // fees, -0.0050 after fees".
  s.line("edge", shown(e.edge, "{:+.4f}") + " before fees, " + shown(e.net_edge, "{:+.4f}") +
                     " after fees");
  return s.text();
}

// Follows the stake from the signal to the Kelly size, then says whether the current settings
// still give the booked shares. As with the calibration, a mismatch can come from changed
// settings.
std::string sizing_section(const explain::Explanation& e) {
  Section s("sizing");
  s.line("signal stake", usd(e.signal_stake));
  s.line("kelly stake", usd(e.kelly_stake));
  s.line("size",
         reproduced(e.size_reproduced, "the fee-adjusted Kelly size gives the booked shares",
                    "the fee-adjusted Kelly size does NOT give the booked shares (the "
                    "settings changed since)"));
  return s.text();
}

// Reports the caps for orders of the paper ledger only; for the others it returns an empty string,
// which format_explanation() takes as "no section".
std::string caps_section(const explain::Explanation& e) {
  if (e.ledger != store::Ledger::Paper) return "";
  Section s("caps");
  // The counts are kept as figures like the amounts, hence the pattern without decimals: 2 open
  // orders print as 2.
  s.line("event cap", shown(e.event_open_orders, "{:.0f}") + " open before it, of at most " +
                          shown(e.max_open_orders_per_event, "{:.0f}"));
  // Reads as the sum that the cap was held against: "$40.00 open before it + $10.00 this order, of
  // at most $100.00" leaves room for the order.
  s.line("exposure cap", usd(e.open_exposure) + " open before it + " + usd(e.order_cash) +
                             " this order, of at most " + usd(e.max_open_exposure));
  return s.text();
}

// Sets the order among its cycle's candidates, with the outcome of each, so that a reader can see
// what was ranked ahead of it.
std::string candidate_section(const explain::Explanation& e) {
  std::string out = "candidates of the cycle, in booking order\n";
  if (e.candidates.empty()) return out + "  none recorded\n";
  std::vector<std::vector<std::string>> rows{
      {"rank", "event", "bucket", "side", "edge", "price", "stake", "outcome", ""}};
  for (const explain::Candidate& c : e.candidates) {
    // The last column has an empty heading and is filled only on the row of the order being
    // explained.
    rows.push_back({std::to_string(c.rank), c.event_slug, c.bucket, edge::as_str(c.side),
                    fmt::format("{:+.4f}", c.edge), fmt::format("{:.4f}", c.price),
                    fmt::format("${:.2f}", c.stake_usd), c.outcome,
                    c.this_order ? "<- this order" : ""});
  }
  return out + table(rows, {true, false, false, false, true, true, true, false, false});
}

// Pairs a value with its source, as the text does with its marks. A missing value is null but
// still has a source, so a reader can tell the reason from the number's absence.
nlohmann::json figure(const Figure& f) {
  return {{"value", f.value ? nlohmann::json(*f.value) : nlohmann::json(nullptr)},
          {"source", explain::as_str(f.source)}};
}

// Writes an absent value as null instead of leaving its key out, so the shape of the output stays
// the same. Both branches are made json explicitly, since the conditional operator needs one
// common type.
template <class T>
nlohmann::json maybe(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// The result and exit keys are present for each order, null when they do not apply; the maker keys
// are added only for an order with a snapshot id, so test for their presence before reading them.
nlohmann::json order_json(const explain::Explanation& e) {
  nlohmann::json order = {{"ledger", store::as_str(e.ledger)},
                          {"id", e.id},
                          {"strategy", e.strategy},
                          {"status", e.status},
                          {"booked_ts", e.booked_ts},
                          {"side", edge::as_str(e.side)},
                          {"price", e.price},
                          {"shares", e.shares},
                          {"usd", e.usd},
                          {"pnl", maybe(e.pnl)},
                          {"exit_price", maybe(e.exit_price)},
                          {"exit_reason", maybe(e.exit_reason)}};
  if (e.snapshot_id) {
    order["snapshot_id"] = *e.snapshot_id;
    order["queue_ahead"] = maybe(e.queue_ahead);
    order["expires_ts"] = maybe(e.expires_ts);
    order["filled_shares"] = maybe(e.filled_shares);
  }
  return order;
}

// Null as a whole when the cycle was not recorded; a reader has to check for that before looking
// into the funnel.
nlohmann::json cycle_json(const explain::Explanation& e) {
  if (!e.cycle) return nullptr;
  const paper::Funnel& f = e.cycle->row.funnel;
  return {{"id", e.cycle->id},
          {"ts", e.cycle->row.ts},
          {"after_ts", maybe(e.cycle_start)},
          {"funnel",
           {{"candidate_count", f.candidate_count},
            {"priority_candidate_count", f.priority_candidate_count},
            {"duplicate_skipped", f.duplicate_skipped},
            {"event_cap_skipped", f.event_cap_skipped},
            {"fee_lookup_failed", f.fee_lookup_failed},
            {"fee_gate_skipped", f.fee_gate_skipped},
            {"exposure_cap_skipped", f.exposure_cap_skipped},
            {"new_orders", f.new_orders}}}};
}

nlohmann::json forecast_json(const explain::Explanation& e) {
  // An explicit array, so that a batch without recorded members gives [] where a
  // default-constructed json value would give null.
  nlohmann::json models = nlohmann::json::array();
  for (const explain::ModelSummary& m : e.models) {
    models.push_back({{"model", m.model},
                      {"family", m.family},
                      {"required", m.required},
                      {"members", m.members},
                      {"mean", m.mean},
                      {"min", m.min},
                      {"max", m.max}});
  }
  return {{"batch_id", maybe(e.batch_id)},
          {"station", maybe(e.station)},
          {"fetched_ts", maybe(e.fetched_ts)},
          {"models", std::move(models)}};
}

// Carries more than the text table: the market id of each candidate, and this_order as a boolean
// in place of the arrow.
nlohmann::json candidates_json(const explain::Explanation& e) {
  nlohmann::json candidates = nlohmann::json::array();
  for (const explain::Candidate& c : e.candidates) {
    candidates.push_back({{"rank", c.rank},
                          {"event_slug", c.event_slug},
                          {"bucket", c.bucket},
                          {"market_id", c.market_id},
                          {"side", edge::as_str(c.side)},
                          {"edge", c.edge},
                          {"price", c.price},
                          {"stake_usd", c.stake_usd},
                          {"outcome", c.outcome},
                          {"this_order", c.this_order}});
  }
  return candidates;
}

}  // namespace

// Builds the sections first and joins them afterwards, so their order in the array is the order on
// the page.
std::string format_explanation(const explain::Explanation& e) {
  const std::string sections[] = {
      order_section(e),       cycle_section(e),    forecast_section(e), calibration_section(e),
      probability_section(e), quote_section(e),    fee_section(e),      sizing_section(e),
      caps_section(e),        candidate_section(e)};
  std::string out;
  for (const std::string& section : sections) {
    // An empty section is dropped before the separator is added; otherwise an order outside the
    // paper ledger would show a double blank line where its caps would be.
    if (section.empty()) continue;
    // Separates sections without a blank line at the very top.
    if (!out.empty()) out += '\n';
    out += section;
  }
  if (!e.notes.empty()) {
    out += "\nnotes\n";
    for (const std::string& note : e.notes) out += "  - " + note + '\n';
  }
  return out;
}

// Gives the same facts as the text, grouped by the same stages, with numbers at full precision
// instead of rounded. Unlike the text, it has a "caps" object for orders of each ledger, so check
// the figures' values and sources there and not the presence of the key.
nlohmann::json explanation_json(const explain::Explanation& e) {
  return {
      {"order", order_json(e)},
      {"event",
       {{"slug", e.event_slug},
        {"city", e.city},
        {"kind", gamma::as_str(e.kind)},
        {"target_date", e.target_date},
        {"bucket", e.bucket},
        {"market_id", e.market_id}}},
      {"cycle", cycle_json(e)},
      {"forecast", forecast_json(e)},
      {"calibration",
       {{"lead_days", maybe(e.lead_days)},
        {"bias", figure(e.bias)},
        {"bias_from", e.bias_from},
        {"spread_factor", figure(e.spread_factor)},
        {"probabilities_reproduced", maybe(e.probabilities_reproduced)}}},
      {"probabilities",
       {{"side", edge::as_str(e.side)},
        {"raw", figure(e.p_raw)},
        {"corrected", figure(e.p_corrected)},
        {"family", figure(e.p_family)},
        {"family_corrected", figure(e.p_family_corrected)},
        {"deciding", e.deciding},
        {"decided_by", e.decided_by}}},
      {"quotes",
       {{"source",
         e.quote_source.empty() ? nlohmann::json(nullptr) : nlohmann::json(e.quote_source)},
        {"best_bid", figure(e.best_bid)},
        {"best_ask", figure(e.best_ask)},
        {"best_bid_size", figure(e.best_bid_size)},
        {"best_ask_size", figure(e.best_ask_size)},
        {"market_prob", figure(e.market_prob)}}},
      {"fees",
       {{"rate", figure(e.fee_rate)},
        {"exponent", figure(e.fee_exponent)},
        {"entry_fee", figure(e.entry_fee)},
        {"entry_fee_reproduced", maybe(e.entry_fee_reproduced)}}},
      {"edge", {{"before_fees", figure(e.edge)}, {"after_fees", figure(e.net_edge)}}},
      {"sizing",
       {{"signal_stake", figure(e.signal_stake)},
        {"kelly_stake", figure(e.kelly_stake)},
        {"size_reproduced", maybe(e.size_reproduced)}}},
      {"caps",
       {{"max_open_orders_per_event", figure(e.max_open_orders_per_event)},
        {"event_open_orders", figure(e.event_open_orders)},
        {"max_open_exposure", figure(e.max_open_exposure)},
        {"open_exposure", figure(e.open_exposure)},
        {"order_cash", figure(e.order_cash)}}},
      {"candidates", candidates_json(e)},
      {"notes", e.notes},
  };
}

namespace {

// Where a replay into the ledger `db` is told to leave its checkpoints by convention: the
// folder LEDGER.checkpoints beside it.
std::filesystem::path default_checkpoints(const std::filesystem::path& db) {
  std::filesystem::path dir = db;
  // Appends to the file name itself, where /= would start a new path component: "k.db" becomes
  // "k.db.checkpoints", not "k.db/.checkpoints".
  dir += ".checkpoints";
  return dir;
}

}  // namespace

// Reports the re-run as a section of its own, in the layout of the others.
std::string format_rerun(const RerunReport& r) {
  Section s("re-run from the recording");
  s.line("recording", r.recording.string());
  // When the recording does not cover the order's cycle there is no verdict to show, so only the
  // reason is given.
  if (!r.covered) {
    s.line("result", "not covered: " + r.why);
    return s.text();
  }
  s.line("replayed", fmt::format("{} to {} ({} lines)", r.first_at, r.last_at, r.steps));
  s.line("decided at", r.decided_at);
  s.line("configuration", "the current one");
  // The first two verdicts name the order made by the re-run and read its id without a check, so a
  // Same or Different result must carry one.
  switch (r.result.verdict) {
    case explain::Verdict::Same:
      s.line("result", fmt::format("the same decision (order {} of the re-run)", *r.result.id));
      break;
    case explain::Verdict::Different:
      s.line("result", fmt::format("a different decision (order {} of the re-run)", *r.result.id));
      // The empty label is padded like the others, which lines the differences up under the
      // result.
      for (const std::string& d : r.result.differences) s.line("", d);
      break;
    case explain::Verdict::NotBooked:
      s.line("result", "not booked in the re-run");
      break;
  }
  // Jobs that failed are listed after whichever verdict was reached, as they may bear on how far
  // it can be relied on.
  for (const std::string& failure : r.failures) s.line("failed job", failure);
  return s.text();
}

// The "covered" key decides the shape: when false only "why" follows, when true the range, verdict
// and differences do.
nlohmann::json rerun_json(const RerunReport& r) {
  nlohmann::json out = {{"recording", r.recording.string()}, {"covered", r.covered}};
  if (!r.covered) {
    out["why"] = r.why;
    return out;
  }
  out["first_at"] = r.first_at;
  out["last_at"] = r.last_at;
  out["lines"] = r.steps;
  out["decided_at"] = r.decided_at;
  out["verdict"] = explain::as_str(r.result.verdict);
  // Null when the re-run yielded no order to name.
  out["order_id"] = maybe(r.result.id);
  out["differences"] = r.result.differences;
  out["failures"] = r.failures;
  return out;
}

// Works in three steps, each of which can end the command with one error line: open the set-up,
// gather the order, and re-run it if a recording was given. Output starts only after the last of
// them, so a failing run never leaves half an explanation behind.
int run_explain(const std::filesystem::path& config_path, const ExplainOptions& options,
                std::ostream& out, std::ostream& err) {
  // Shared by the error paths: prints the line and returns the exit code that belongs to the
  // error, so that each caller can return its result directly.
  const auto failed = [&](const Error& error) {
    err << "korrin: explain: " << error.message << '\n';
    return exit_code(error);
  };
  auto setup = load_read_only_setup(config_path, options.db);
  if (!setup) return failed(setup.error());
  auto inputs = gather_order(setup->store, setup->stations, options.ledger, options.id);
  if (!inputs) return failed(inputs.error());
  // Takes the configuration as it is now, not as it was at booking time; this is why the sections
  // speak of current settings and of checks that no longer hold.
  const explain::Explanation e =
      explain::explain(*inputs, setup->config, setup->settings.bias_max_age_days);
  std::optional<RerunReport> rerun;
  if (options.recording) {
    // The folder is only named here, not tested for existence. A folder given by the caller takes
    // the place of the default; the two are not combined.
    const std::filesystem::path checkpoints =
        options.checkpoints ? *options.checkpoints : default_checkpoints(setup->db_path);
    auto made = rerun_order(config_path, *options.recording, setup->store, options.ledger,
                            options.id, checkpoints);
    if (!made) return failed(made.error());
    rerun = std::move(*made);
  }
  if (options.json) {
    nlohmann::json shown = explanation_json(e);
    // Added to the explanation's own object, so the output stays one JSON document whether or not
    // there was a re-run.
    if (rerun) shown["rerun"] = rerun_json(*rerun);
    out << shown.dump(2) << '\n';
  } else {
    out << format_explanation(e);
    if (rerun) out << '\n' << format_rerun(*rerun);
  }
  return exit_code(Outcome::Done);
}

void add_explain_command(CLI::App& app, const std::string& config_path) {
  CLI::App* command = app.add_subcommand(
      "explain", "print what the system saw and did for one order, from the ledger");
  struct Options {
    std::int64_t id = 0;
    std::string ledger = "paper";
    std::string db;
    std::string format = "text";
    std::string recording;
    std::string checkpoints;
  };
  // Holds the raw strings CLI11 fills; shared with the callback because that runs after this
  // function has returned.
  auto options = std::make_shared<Options>();
  command->add_option("ORDER_ID", options->id, "the order's id in its ledger")->required();
  command
      ->add_option("--ledger", options->ledger,
                   "the ledger of the order: paper (default), shadow, experiment or maker")
      ->check(CLI::IsMember({"paper", "shadow", "experiment", "maker"}));
  add_db_option(*command, options->db, LedgerUse::Reads);
  command->add_option("--format", options->format, "text (default) or json")
      ->check(CLI::IsMember({"text", "json"}));
  command
      ->add_option("--recording", options->recording,
                   "re-run the order's cycle from this recording (korrin run --record DIR) and "
                   "say whether it decides the same")
      ->type_name("DIR");
  command
      ->add_option("--checkpoints", options->checkpoints,
                   "with --recording: the checkpoints of a replay of that recording (korrin "
                   "replay --checkpoints DIR) that the re-run may start from instead of the "
                   "recording's first line, the latest made before the order's cycle under the "
                   "same configuration and station table; default: LEDGER.checkpoints beside the "
                   "ledger read, when it exists. The answer is the same either way")
      ->type_name("DIR");
  command->callback([&config_path, options] {
    require_config(config_path);
    ExplainOptions run;
    run.id = options->id;
    // The names were limited to four by IsMember during parsing; a name that parse_ledger() does
    // not know would be read as paper.
    run.ledger = store::parse_ledger(options->ledger).value_or(store::Ledger::Paper);
    // Empty strings mean that the option was not given, and the optional is then left absent: for
    // the ledger that keeps the configured one, for the recording it means no re-run, and for the
    // checkpoints the default folder.
    if (!options->db.empty()) run.db = options->db;
    run.json = options->format == "json";
    if (!options->recording.empty()) run.recording = options->recording;
    if (!options->checkpoints.empty()) run.checkpoints = options->checkpoints;
    // A failing code leaves as an exception, as a callback cannot return it; the error line has
    // been written by then.
    if (const int code = run_explain(config_path, run, std::cout, std::cerr); code != 0) {
      throw CLI::RuntimeError(code);
    }
  });
}

}  // namespace korrin::driver
