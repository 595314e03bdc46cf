// One-pass readers of the dashboard's summaries. Why their doubles equal the statements':
// - SQLite (up to 3.42) computes SUM and AVG as a running sum of doubles, each non-NULL value
//   added in the order the rows come, AVG dividing by the count at the end. A NaN result of
//   SQL arithmetic is NULL, and so is a sum or average that ends as NaN.
// - The statements visit rows in a fixed order: a scan of paper_orders by rowid; the shadow
//   and experiment statements through the index on the policy (or experiment) and the event,
//   the first by the autoindex of UNIQUE(policy, event_slug), the second by
//   idx_experiment_orders_status, "closed" before "open" before "settled". The paper pass
//   reads in that order; the strategy passes sort what they add up into it.
// - GROUP BY target_date sorts the rows with SQLite's sorter, which keeps rows of the same
//   date in the order they came: rowid order again.
// - On texts and finite or infinite doubles, the comparisons and arithmetic below are SQL's.
// The activity's window is tested by SQLite itself, in each pass's statement, with the same
// expression as dashboard.cpp's statements. The equivalence tests in
// tests/store_results_test.cpp hold each pass to its statements.

#include "korrin/store/summary_passes.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <map>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "korrin/store.h"
#include "korrin/store/query.h"
#include "korrin/store/sql_text.h"

namespace korrin::store::detail {
namespace {

// From 3.43 SQLite compensates the rounding of SUM and AVG, which the passes do not replay.
bool sums_add_plainly() { return sqlite3_libversion_number() < 3043000; }

// ---- Sums as SQLite keeps them ----

// A running SUM or AVG: each non-NULL value added in turn. A NaN term is SQL's NULL.
struct Sum {
  double total = 0.0;
  std::uint64_t count = 0;

  void add(double value) {
    if (std::isnan(value)) return;
    total += value;
    ++count;
  }
  void add(const std::optional<double>& value) {
    if (value) add(*value);
  }
  // SUM(...): absent over no value, or when the total ends as NaN.
  std::optional<double> sum() const {
    if (count == 0 || std::isnan(total)) return std::nullopt;
    return total;
  }
  // COALESCE(SUM(...), 0).
  double sum_or_zero() const { return sum().value_or(0.0); }
  // AVG(...): absent over no value, or when it comes out NaN.
  std::optional<double> average() const {
    if (count == 0) return std::nullopt;
    const double mean = total / static_cast<double>(count);
    if (std::isnan(mean)) return std::nullopt;
    return mean;
  }
};

// (value - outcome)^2 with outcome (pnl > 0) as 1 or 0: one term of a Brier score.
double brier_term(double probability, double outcome) {
  const double miss = probability - outcome;
  return miss * miss;
}

// ShadowSummary: count, wins (pnl > 0), SUM(usd), SUM(pnl).
struct ShadowSums {
  std::uint64_t orders = 0;
  std::uint64_t wins = 0;
  Sum stake;
  Sum pnl;

  void add(double usd, const std::optional<double>& row_pnl) {
    ++orders;
    if (row_pnl && *row_pnl > 0) ++wins;
    stake.add(usd);
    pnl.add(row_pnl);
  }
  ShadowSummary summary() const {
    return ShadowSummary{orders, wins, stake.sum_or_zero(), pnl.sum_or_zero()};
  }
};

// FeeSummary: count, SUM(usd), SUM(pnl), SUM(entry_fee+exit_fee), SUM(pnl-entry_fee-exit_fee).
struct FeeSums {
  std::uint64_t orders = 0;
  Sum stake;
  Sum gross;
  Sum fees;
  Sum net;

  void add(double usd, const std::optional<double>& pnl, double entry_fee, double exit_fee) {
    ++orders;
    stake.add(usd);
    gross.add(pnl);
    fees.add(entry_fee + exit_fee);
    if (pnl) net.add(*pnl - entry_fee - exit_fee);
  }
  FeeSummary summary() const {
    return FeeSummary{orders, stake.sum_or_zero(), gross.sum_or_zero(), fees.sum_or_zero(),
                      net.sum_or_zero()};
  }
};

// ---- Reading values of the declared types ----
// A text column must hold a text and a REAL column a double (or NULL where allowed): REAL
// affinity stores every number as a double, so anything else was written around the ledger
// and SQL would coerce it in ways the passes do not copy. The values are read through
// sqlite3_column_value, one API call per column instead of two or three: its "unprotected"
// value is only unsafe across threads, and a Store's connection serves one thread at a time.

bool text(sqlite3_stmt* st, int col, std::string_view& out) {
  sqlite3_value* v = sqlite3_column_value(st, col);
  if (sqlite3_value_type(v) != SQLITE_TEXT) return false;
  const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(v));
  if (data == nullptr) return false;
  out = std::string_view(data, static_cast<std::size_t>(sqlite3_value_bytes(v)));
  return true;
}

bool real(sqlite3_stmt* st, int col, double& out) {
  sqlite3_value* v = sqlite3_column_value(st, col);
  if (sqlite3_value_type(v) != SQLITE_FLOAT) return false;
  out = sqlite3_value_double(v);
  return true;
}

bool real(sqlite3_stmt* st, int col, std::optional<double>& out) {
  sqlite3_value* v = sqlite3_column_value(st, col);
  switch (sqlite3_value_type(v)) {
    case SQLITE_NULL:
      out.reset();
      return true;
    case SQLITE_FLOAT:
      out = sqlite3_value_double(v);
      return true;
    default:
      return false;
  }
}

bool integer(sqlite3_stmt* st, int col, std::int64_t& out) {
  sqlite3_value* v = sqlite3_column_value(st, col);
  if (sqlite3_value_type(v) != SQLITE_INTEGER) return false;
  out = sqlite3_value_int64(v);
  return true;
}

// The window column of a pass: 1 in the window, 0 or NULL outside it.
bool in_window(sqlite3_stmt* st, int col, bool& out) {
  sqlite3_value* v = sqlite3_column_value(st, col);
  switch (sqlite3_value_type(v)) {
    case SQLITE_NULL:
      out = false;
      return true;
    case SQLITE_INTEGER:
      out = sqlite3_value_int64(v) == 1;
      return true;
    default:
      return false;
  }
}

// An absent start is the empty text, which every timestamp is at or after. (Not a default
// string_view: bound as ?1, a text without data is NULL.)
std::string_view start_or_all(const std::optional<std::string>& start) {
  return start ? std::string_view(*start) : std::string_view("");
}

bool realised(std::string_view status) { return status == "settled" || status == "closed"; }

// ---- paper_orders ----

// Every column any paper figure reads, in rowid order as the statements scan the table,
// whether ts lies in the activity's window (?1 now, ?2 the text bound), and the id.
constexpr const char* kPaperRows =
    "SELECT status, ts, target_date, side, edge, usd, pnl, entry_fee, exit_fee, model_prob, "
    "model_prob_corr, model_prob_family, model_prob_family_corr, market_prob, "
    "CASE WHEN ts < '2000' OR ts >= ?2 THEN julianday(ts) >= julianday(?1, '-24 hours') END, "
    "id FROM paper_orders ORDER BY id";

struct PaperRow {
  std::string_view status;
  std::string_view ts;
  std::string_view target_date;
  std::string_view side;
  double edge = 0.0;
  double usd = 0.0;
  std::optional<double> pnl;
  double entry_fee = 0.0;
  double exit_fee = 0.0;
  double model_prob = 0.0;
  std::optional<double> model_prob_corr;
  std::optional<double> model_prob_family;
  std::optional<double> model_prob_family_corr;
  std::optional<double> market_prob;
  bool opened_in_window = false;
  std::int64_t id = 0;
};

bool read_row(sqlite3_stmt* st, PaperRow& r) {
  return text(st, 0, r.status) && text(st, 1, r.ts) && text(st, 2, r.target_date) &&
         text(st, 3, r.side) && real(st, 4, r.edge) && real(st, 5, r.usd) && real(st, 6, r.pnl) &&
         real(st, 7, r.entry_fee) && real(st, 8, r.exit_fee) && real(st, 9, r.model_prob) &&
         real(st, 10, r.model_prob_corr) && real(st, 11, r.model_prob_family) &&
         real(st, 12, r.model_prob_family_corr) && real(st, 13, r.market_prob) &&
         in_window(st, 14, r.opened_in_window) && integer(st, 15, r.id);
}

// The Brier scores of the probability score, each summed over the rows it scores.
struct ScoreSums {
  std::uint64_t orders = 0;
  std::uint64_t corrected_orders = 0;
  std::uint64_t family_orders = 0;
  std::uint64_t family_corrected_orders = 0;
  Sum raw;
  Sum corrected;
  Sum family_raw;
  Sum family_corrected;
  Sum market;

  // `r` is settled, from the score's start, with a market probability; `in_family` whether it
  // is also at or after the family start. Without pnl the outcome is NULL and so is every
  // term.
  void add(const PaperRow& r, bool in_family) {
    ++orders;
    if (r.model_prob_corr) ++corrected_orders;
    if (in_family && r.model_prob_family) ++family_orders;
    if (in_family && r.model_prob_family_corr) ++family_corrected_orders;
    if (!r.pnl) return;
    const double outcome = *r.pnl > 0 ? 1.0 : 0.0;
    raw.add(brier_term(r.model_prob, outcome));
    if (r.model_prob_corr) corrected.add(brier_term(*r.model_prob_corr, outcome));
    if (in_family && r.model_prob_family) {
      family_raw.add(brier_term(*r.model_prob_family, outcome));
    }
    if (in_family && r.model_prob_family_corr) {
      family_corrected.add(brier_term(*r.model_prob_family_corr, outcome));
    }
    market.add(brier_term(*r.market_prob, outcome));
  }
  ProbabilityScore score() const {
    return ProbabilityScore{orders,
                            corrected_orders,
                            family_orders,
                            family_corrected_orders,
                            raw.average().value_or(0.0),
                            corrected.average(),
                            family_raw.average(),
                            family_corrected.average(),
                            market.average().value_or(0.0)};
  }
};

// Net results by target date. Rows of one date mostly come together, so the last date's
// sum is kept at hand.
class DailySums {
 public:
  void add(std::string_view date, const PaperRow& r) {
    if (last_ == nullptr || last_date_ != date) {
      auto it = by_date_.find(date);
      if (it == by_date_.end()) it = by_date_.emplace(std::string(date), Sum{}).first;
      last_date_ = it->first;
      last_ = &it->second;
    }
    if (r.pnl) last_->add(*r.pnl - r.entry_fee - r.exit_fee);
  }
  // The 14 latest dates, newest first; a date whose sum is NULL is left out after the limit,
  // as reading the statement's rows leaves it out.
  std::vector<DailyPnl> latest() const {
    std::vector<DailyPnl> out;
    int taken = 0;
    for (auto it = by_date_.rbegin(); it != by_date_.rend() && taken < 14; ++it, ++taken) {
      if (auto net = it->second.sum()) out.push_back(DailyPnl{it->first, *net});
    }
    return out;
  }

 private:
  std::map<std::string, Sum, std::less<>> by_date_;
  std::string_view last_date_;
  Sum* last_ = nullptr;
};

// The NO side's edge band [0.08, 0.20), as the statements write it.
bool in_band(const PaperRow& r) { return r.side == "NO" && r.edge >= 0.08 && r.edge < 0.20; }

// Every paper figure's running counts and sums, each taking the rows its statement selects.
class PaperSums {
 public:
  explicit PaperSums(const PaperWindows& w)
      : today_(w.today),
        band_start_(start_or_all(w.band_start)),
        allocation_start_(start_or_all(w.allocation_start)),
        fee_start_(start_or_all(w.fee_start)),
        score_start_(start_or_all(w.score_start)),
        family_start_(start_or_all(w.family_start)) {}

  void add(const PaperRow& r) {
    if (r.opened_in_window) ++opened_;
    if (r.status == "open") {
      if (open_ == 0) first_open_id_ = r.id;
      last_open_id_ = r.id;
      ++open_;
      open_stake_.add(r.usd + r.entry_fee);
      if (r.target_date < today_) {
        ++pending_;
        pending_stake_.add(r.usd + r.entry_fee);
      }
      return;
    }
    if (!realised(r.status)) return;
    daily_.add(r.target_date, r);
    if (r.ts >= fee_start_) fee_aware_.add(r.usd, r.pnl, r.entry_fee, r.exit_fee);
    if (r.status == "closed") {
      ++closed_;
      closed_pnl_.add(r.pnl);
      return;
    }
    ++settled_;
    if (r.pnl && *r.pnl > 0) ++wins_;
    settled_pnl_.add(r.pnl);
    if (in_band(r)) {
      band_all_.add(r.usd, r.pnl);
      if (r.ts >= band_start_) band_forward_.add(r.usd, r.pnl);
    }
    if (r.ts >= allocation_start_) allocation_.add(r.usd, r.pnl);
    if (r.ts >= score_start_ && r.market_prob) score_.add(r, r.ts >= family_start_);
  }

  void write(ResultsSummary& out, PassExtras& extras) const {
    out.open_orders = open_;
    out.open_stake = open_stake_.sum_or_zero();
    out.pending_resolution_orders = pending_;
    out.pending_resolution_stake = pending_stake_.sum_or_zero();
    out.settled_orders = settled_;
    out.wins = wins_;
    out.total_pnl = settled_pnl_.sum_or_zero();
    out.closed_orders = closed_;
    out.closed_pnl = closed_pnl_.sum_or_zero();
    out.daily = daily_.latest();
    out.shadow_no_08_20_all = band_all_.summary();
    out.shadow_no_08_20_forward = band_forward_.summary();
    out.allocation_v2_forward = allocation_.summary();
    out.fee_aware_forward = fee_aware_.summary();
    out.probability_score = score_.score();
    extras.activity.paper_opened = opened_;
    extras.first_open_paper_id = first_open_id_;
    extras.last_open_paper_id = last_open_id_;
  }

 private:
  std::string_view today_;
  std::string_view band_start_;
  std::string_view allocation_start_;
  std::string_view fee_start_;
  std::string_view score_start_;
  std::string_view family_start_;

  std::uint64_t open_ = 0;
  Sum open_stake_;
  std::uint64_t pending_ = 0;
  Sum pending_stake_;
  std::uint64_t settled_ = 0;
  std::uint64_t wins_ = 0;
  Sum settled_pnl_;
  std::uint64_t closed_ = 0;
  Sum closed_pnl_;
  DailySums daily_;
  ShadowSums band_all_;
  ShadowSums band_forward_;
  ShadowSums allocation_;
  FeeSums fee_aware_;
  ScoreSums score_;
  std::uint64_t opened_ = 0;
  std::int64_t first_open_id_ = 1;
  std::int64_t last_open_id_ = 0;
};

}  // namespace

ActivityWindow activity_window() {
  const clock::WallTime now = clock::utc_now();
  return ActivityWindow{format_timestamp(now),
                        format_timestamp(now - std::chrono::hours(5 * 24)).substr(0, 10)};
}

bool read_paper_figures(Connection& conn, const PaperWindows& w, const ActivityWindow& window,
                        ResultsSummary& out, PassExtras& extras) {
  if (!sums_add_plainly()) return false;
  auto st = query(conn, kPaperRows, window.now, window.text_bound);
  if (!st) return false;
  PaperSums sums(w);
  PaperRow r;
  while (true) {
    auto more = st->step();
    if (!more) return false;
    if (!*more) break;
    if (!read_row(st->handle(), r)) return false;
    sums.add(r);
  }
  sums.write(out, extras);
  return true;
}

namespace {

// ---- shadow_orders and experiment_orders ----
// The statements read a strategy's orders through an index on the strategy and the event:
// shadow orders by the autoindex of UNIQUE(policy, event_slug), experiment orders by
// idx_experiment_orders_status (experiment, status, event_slug), each then by rowid. Reading
// the table in its own order costs half as much as those lookups, so a pass scans it, counts
// what does not depend on order, and sorts the orders its sums of doubles take by that index's
// key before adding them up.

// The orders of one strategy, ?1 now and ?2 the text bound of the activity's window. Columns
// 0 to 10 are shared; experiments add cycle_no.
constexpr auto kShadowCRows = detail::sql_join(
    "SELECT status, ts, side, usd, pnl, entry_fee, exit_fee, "
    "CASE WHEN ts < '2000' OR ts >= ?2 THEN julianday(ts) >= julianday(?1, '-24 hours') END, "
    "CASE WHEN closed_ts < '2000' OR closed_ts >= ?2 "
    "THEN julianday(closed_ts) >= julianday(?1, '-24 hours') END, "
    "event_slug, id FROM shadow_orders NOT INDEXED WHERE policy='",
    kShadowPolicy, "'");

constexpr auto kShadowC4Rows = detail::sql_join(
    "SELECT status, ts, side, usd, pnl, entry_fee, exit_fee, "
    "CASE WHEN ts < '2000' OR ts >= ?2 THEN julianday(ts) >= julianday(?1, '-24 hours') END, "
    "CASE WHEN closed_ts < '2000' OR closed_ts >= ?2 "
    "THEN julianday(closed_ts) >= julianday(?1, '-24 hours') END, "
    "event_slug, id, cycle_no FROM experiment_orders NOT INDEXED WHERE experiment='",
    kTrendExperiment, "'");

struct StrategyRow {
  std::string_view status;
  std::string_view ts;
  std::string_view side;
  double usd = 0.0;
  std::optional<double> pnl;
  double entry_fee = 0.0;
  double exit_fee = 0.0;
  bool opened_in_window = false;
  bool closed_in_window = false;
  std::string_view event;
  std::int64_t id = 0;
};

bool read_row(sqlite3_stmt* st, StrategyRow& r) {
  return text(st, 0, r.status) && text(st, 1, r.ts) && text(st, 2, r.side) && real(st, 3, r.usd) &&
         real(st, 4, r.pnl) && real(st, 5, r.entry_fee) && real(st, 6, r.exit_fee) &&
         in_window(st, 7, r.opened_in_window) && in_window(st, 8, r.closed_in_window) &&
         text(st, 9, r.event) && integer(st, 10, r.id);
}

// An order a sum of doubles takes: an open one (the open stake) or a realised one from the
// start (the fee summaries), with its key in the strategy's index.
struct KeptOrder {
  std::string status;  // leads the key of experiment orders; empty for shadow orders
  std::string event;
  std::int64_t id = 0;
  bool open = false;
  bool yes = false;  // side 'YES'
  bool no = false;   // side 'NO'
  double usd = 0.0;
  std::optional<double> pnl;
  double entry_fee = 0.0;
  double exit_fee = 0.0;
};

// A strategy's figures: the fee summaries of its realised orders from its start (all sides,
// YES, NO); opened and closed in the window, open now and the open stake; for experiments
// the events entered and the repeat entries from the start.
struct StrategyFigures {
  FeeSummary all;
  FeeSummary yes;
  FeeSummary no;
  std::uint64_t opened = 0;
  std::uint64_t closed = 0;
  std::uint64_t open = 0;
  double open_stake = 0.0;
  std::uint64_t events = 0;
  std::uint64_t repeats = 0;
};

// Reads the strategy of `sql`; `experiment` for experiment orders (the status leads their
// index's key, and their entries are counted).
bool read_strategy(Connection& conn, std::string_view sql, bool experiment,
                   const std::optional<std::string>& start, const ActivityWindow& window,
                   StrategyFigures& out) {
  if (!sums_add_plainly()) return false;
  auto st = query(conn, sql, window.now, window.text_bound);
  if (!st) return false;
  const std::string_view from = start_or_all(start);
  StrategyFigures f;
  std::vector<KeptOrder> kept;
  std::unordered_set<std::string> events;  // experiments: entered from the start, any status
  StrategyRow r;
  std::int64_t cycle = 0;
  while (true) {
    auto more = st->step();
    if (!more) return false;
    if (!*more) break;
    sqlite3_stmt* row = st->handle();
    if (!read_row(row, r) || (experiment && !integer(row, 11, cycle))) return false;
    if (r.opened_in_window) ++f.opened;
    if (r.closed_in_window) ++f.closed;
    if (r.status == "open") ++f.open;
    if (experiment && r.ts >= from) {
      events.emplace(r.event);
      if (cycle > 1) ++f.repeats;
    }
    const bool open = r.status == "open";
    if (open || (realised(r.status) && r.ts >= from)) {
      kept.push_back(KeptOrder{experiment ? std::string(r.status) : std::string(),
                               std::string(r.event), r.id, open, r.side == "YES", r.side == "NO",
                               r.usd, r.pnl, r.entry_fee, r.exit_fee});
    }
  }
  std::sort(kept.begin(), kept.end(), [](const KeptOrder& a, const KeptOrder& b) {
    return std::tie(a.status, a.event, a.id) < std::tie(b.status, b.event, b.id);
  });

  Sum open_stake;
  FeeSums all;
  FeeSums yes;
  FeeSums no;
  for (const KeptOrder& k : kept) {
    if (k.open) {
      open_stake.add(k.usd + k.entry_fee);
      continue;
    }
    all.add(k.usd, k.pnl, k.entry_fee, k.exit_fee);
    if (k.yes) yes.add(k.usd, k.pnl, k.entry_fee, k.exit_fee);
    if (k.no) no.add(k.usd, k.pnl, k.entry_fee, k.exit_fee);
  }
  f.all = all.summary();
  f.yes = yes.summary();
  f.no = no.summary();
  f.open_stake = open_stake.sum_or_zero();
  f.events = events.size();
  out = f;
  return true;
}

}  // namespace

bool read_shadow_c_figures(Connection& conn, const std::optional<std::string>& start,
                           const ActivityWindow& window, ResultsSummary& results,
                           PassExtras& extras) {
  StrategyFigures f;
  if (!read_strategy(conn, kShadowCRows, /*experiment=*/false, start, window, f)) return false;
  results.shadow_c_forward = f.all;
  results.shadow_c_yes = f.yes;
  results.shadow_c_no = f.no;
  extras.activity.shadow_c_opened = f.opened;
  extras.activity.shadow_c_closed = f.closed;
  extras.activity.shadow_c_open = f.open;
  extras.activity.shadow_c_open_stake = f.open_stake;
  return true;
}

bool read_shadow_c4_figures(Connection& conn, const std::optional<std::string>& start,
                            const ActivityWindow& window, ResultsSummary& results,
                            PassExtras& extras) {
  StrategyFigures f;
  if (!read_strategy(conn, kShadowC4Rows, /*experiment=*/true, start, window, f)) return false;
  results.shadow_c4_forward = f.all;
  results.shadow_c4_yes = f.yes;
  results.shadow_c4_no = f.no;
  results.shadow_c4_events = f.events;
  results.shadow_c4_repeat_orders = f.repeats;
  extras.activity.shadow_c4_opened = f.opened;
  extras.activity.shadow_c4_closed = f.closed;
  extras.activity.shadow_c4_open = f.open;
  extras.activity.shadow_c4_open_stake = f.open_stake;
  return true;
}

}  // namespace korrin::store::detail
