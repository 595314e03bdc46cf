// One-pass readers of the results summary. Why their doubles equal the statements':
// - SQLite (up to 3.42) computes SUM and AVG as a running sum of doubles, each non-NULL value
//   added in the order the rows come, AVG dividing by the count at the end. A NaN result of
//   SQL arithmetic is NULL, and so is a sum or average that ends as NaN.
// - The statements visit rows in a fixed order: a scan of paper_orders by rowid; the shadow
//   and experiment statements through the index on the policy (or experiment) and the event,
//   the first by the autoindex of UNIQUE(policy, event_slug), the second by
//   idx_experiment_orders_status, "closed" before "settled". Each pass asks for that order.
// - GROUP BY target_date sorts the rows with SQLite's sorter, which keeps rows of the same
//   date in the order they came: rowid order again.
// - On texts and finite or infinite doubles, the comparisons and arithmetic below are SQL's.
// The equivalence tests in tests/store_results_test.cpp hold each pass to its statements.

#include "store/result_passes.h"

#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <map>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "store/query.h"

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

// An absent start is the empty text, which every timestamp is at or after. (Not a default
// string_view: bound as ?1, a text without data is NULL.)
std::string_view start_or_all(const std::optional<std::string>& start) {
  return start ? std::string_view(*start) : std::string_view("");
}

bool realised(std::string_view status) { return status == "settled" || status == "closed"; }

// ---- paper_orders ----

// Every column any paper figure reads, in rowid order as the statements scan the table.
constexpr const char* kPaperRows =
    "SELECT status, ts, target_date, side, edge, usd, pnl, entry_fee, exit_fee, model_prob, "
    "model_prob_corr, model_prob_family, model_prob_family_corr, market_prob "
    "FROM paper_orders ORDER BY id";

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
};

bool read_row(sqlite3_stmt* st, PaperRow& r) {
  return text(st, 0, r.status) && text(st, 1, r.ts) && text(st, 2, r.target_date) &&
         text(st, 3, r.side) && real(st, 4, r.edge) && real(st, 5, r.usd) && real(st, 6, r.pnl) &&
         real(st, 7, r.entry_fee) && real(st, 8, r.exit_fee) && real(st, 9, r.model_prob) &&
         real(st, 10, r.model_prob_corr) && real(st, 11, r.model_prob_family) &&
         real(st, 12, r.model_prob_family_corr) && real(st, 13, r.market_prob);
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

}  // namespace

bool read_paper_figures(Connection& conn, const PaperWindows& w, ResultsSummary& out) {
  if (!sums_add_plainly()) return false;
  auto st = conn.cached(kPaperRows);
  if (!st) return false;
  const std::string_view band_start = start_or_all(w.band_start);
  const std::string_view allocation_start = start_or_all(w.allocation_start);
  const std::string_view fee_start = start_or_all(w.fee_start);
  const std::string_view score_start = start_or_all(w.score_start);
  const std::string_view family_start = start_or_all(w.family_start);

  std::uint64_t open = 0;
  Sum open_stake;
  std::uint64_t pending = 0;
  Sum pending_stake;
  std::uint64_t settled = 0;
  std::uint64_t wins = 0;
  Sum settled_pnl;
  std::uint64_t closed = 0;
  Sum closed_pnl;
  DailySums daily;
  ShadowSums band_all;
  ShadowSums band_forward;
  ShadowSums allocation;
  FeeSums fee_aware;
  ScoreSums score;

  PaperRow r;
  while (true) {
    auto more = st->step();
    if (!more) return false;
    if (!*more) break;
    if (!read_row(st->handle(), r)) return false;
    if (r.status == "open") {
      ++open;
      open_stake.add(r.usd + r.entry_fee);
      if (r.target_date < w.today) {
        ++pending;
        pending_stake.add(r.usd + r.entry_fee);
      }
      continue;
    }
    if (!realised(r.status)) continue;
    daily.add(r.target_date, r);
    if (r.ts >= fee_start) fee_aware.add(r.usd, r.pnl, r.entry_fee, r.exit_fee);
    if (r.status == "closed") {
      ++closed;
      closed_pnl.add(r.pnl);
      continue;
    }
    ++settled;
    if (r.pnl && *r.pnl > 0) ++wins;
    settled_pnl.add(r.pnl);
    if (in_band(r)) {
      band_all.add(r.usd, r.pnl);
      if (r.ts >= band_start) band_forward.add(r.usd, r.pnl);
    }
    if (r.ts >= allocation_start) allocation.add(r.usd, r.pnl);
    if (r.ts >= score_start && r.market_prob) score.add(r, r.ts >= family_start);
  }

  out.open_orders = open;
  out.open_stake = open_stake.sum_or_zero();
  out.pending_resolution_orders = pending;
  out.pending_resolution_stake = pending_stake.sum_or_zero();
  out.settled_orders = settled;
  out.wins = wins;
  out.total_pnl = settled_pnl.sum_or_zero();
  out.closed_orders = closed;
  out.closed_pnl = closed_pnl.sum_or_zero();
  out.daily = daily.latest();
  out.shadow_no_08_20_all = band_all.summary();
  out.shadow_no_08_20_forward = band_forward.summary();
  out.allocation_v2_forward = allocation.summary();
  out.fee_aware_forward = fee_aware.summary();
  out.probability_score = score.score();
  return true;
}

// ---- shadow_orders and experiment_orders ----

// The realised "shadow_c" orders from ?1, in the order of the autoindex on (policy,
// event_slug) that the fee statements read them by.
constexpr const char* kShadowCRows =
    "SELECT side, usd, pnl, entry_fee, exit_fee FROM shadow_orders "
    "WHERE policy='shadow_c' AND status IN ('settled','closed') AND ts>=?1 "
    "ORDER BY event_slug, id";

// Every "shadow_c4" order from ?1, any status, in the order of idx_experiment_orders_status
// (experiment, status, event_slug) that both the fee statements and the entries statement
// read them by.
constexpr const char* kShadowC4Rows =
    "SELECT status, side, usd, pnl, entry_fee, exit_fee, event_slug, cycle_no "
    "FROM experiment_orders WHERE experiment='shadow_c4' AND ts>=?1 "
    "ORDER BY status, event_slug, id";

// One realised order's side and money.
struct Trade {
  std::string_view side;
  double usd = 0.0;
  std::optional<double> pnl;
  double entry_fee = 0.0;
  double exit_fee = 0.0;
};

// The fee summaries of one strategy: all sides, YES, NO.
struct SideFeeSums {
  FeeSums all;
  FeeSums yes;
  FeeSums no;

  void add(const Trade& t) {
    all.add(t.usd, t.pnl, t.entry_fee, t.exit_fee);
    if (t.side == "YES") yes.add(t.usd, t.pnl, t.entry_fee, t.exit_fee);
    if (t.side == "NO") no.add(t.usd, t.pnl, t.entry_fee, t.exit_fee);
  }
};

// Reads columns first.. of the current row into `t`.
bool read_trade(sqlite3_stmt* st, int first, Trade& t) {
  return text(st, first, t.side) && real(st, first + 1, t.usd) && real(st, first + 2, t.pnl) &&
         real(st, first + 3, t.entry_fee) && real(st, first + 4, t.exit_fee);
}

bool read_shadow_c_figures(Connection& conn, const std::optional<std::string>& start,
                           ResultsSummary& out) {
  if (!sums_add_plainly()) return false;
  auto st = query(conn, kShadowCRows, start_or_all(start));
  if (!st) return false;
  SideFeeSums sums;
  Trade t;
  while (true) {
    auto more = st->step();
    if (!more) return false;
    if (!*more) break;
    if (!read_trade(st->handle(), 0, t)) return false;
    sums.add(t);
  }
  out.shadow_c_forward = sums.all.summary();
  out.shadow_c_yes = sums.yes.summary();
  out.shadow_c_no = sums.no.summary();
  return true;
}

bool read_shadow_c4_figures(Connection& conn, const std::optional<std::string>& start,
                            ResultsSummary& out) {
  if (!sums_add_plainly()) return false;
  auto st = query(conn, kShadowC4Rows, start_or_all(start));
  if (!st) return false;
  SideFeeSums sums;
  std::unordered_set<std::string> events;
  std::uint64_t repeats = 0;
  std::string_view status;
  Trade t;
  std::string_view event;
  std::int64_t cycle = 0;
  while (true) {
    auto more = st->step();
    if (!more) return false;
    if (!*more) break;
    sqlite3_stmt* row = st->handle();
    if (!text(row, 0, status) || !read_trade(row, 1, t) || !text(row, 6, event) ||
        !integer(row, 7, cycle)) {
      return false;
    }
    if (realised(status)) sums.add(t);
    events.emplace(event);
    if (cycle > 1) ++repeats;
  }
  out.shadow_c4_forward = sums.all.summary();
  out.shadow_c4_yes = sums.yes.summary();
  out.shadow_c4_no = sums.no.summary();
  out.shadow_c4_events = events.size();
  out.shadow_c4_repeat_orders = repeats;
  return true;
}

}  // namespace korrin::store::detail
