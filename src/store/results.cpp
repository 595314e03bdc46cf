// Results of the strategies for the dashboard: the paper ledger's open, settled and closed
// figures, forward windows from the start markers, fee-aware results of the shadow policy
// and the cycle experiment, and probability scores.

#include <array>
#include <cstddef>
#include <utility>

#include "store.h"
#include "store/connection.h"
#include "store/query.h"

namespace korrin::store {
namespace {

// COUNT yields one row holding 0 even when nothing matches, so the plain counts need no COALESCE.
// The sums do, because SUM over no rows is NULL.
constexpr const char* kOpenOrders = "SELECT COUNT(*) FROM paper_orders WHERE status = 'open'";

// The stake of an order is its usd plus the entry fee, so 10.00 bought with a 0.20 fee counts as
// 10.20. The exit fee is not part of it.
constexpr const char* kOpenStake =
    "SELECT COALESCE(SUM(usd + entry_fee), 0) FROM paper_orders WHERE status = 'open'";

// Open orders whose target date has already passed. The comparison is strict, so an order for
// today is not yet pending, and comparing text works because YYYY-MM-DD sorts in date order.
constexpr const char* kPendingResolution =
    "SELECT COUNT(*), COALESCE(SUM(usd + entry_fee), 0) FROM paper_orders "
    "WHERE status = 'open' AND target_date < ?1";

constexpr const char* kSettledOrders = "SELECT COUNT(*) FROM paper_orders WHERE status = 'settled'";

// A win is judged on pnl before fees. A pnl of exactly 0 is no win, and neither is a NULL pnl,
// since NULL > 0 is not true.
constexpr const char* kSettledWins =
    "SELECT COUNT(*) FROM paper_orders WHERE status = 'settled' AND pnl > 0";

constexpr const char* kSettledPnl =
    "SELECT COALESCE(SUM(pnl), 0) FROM paper_orders WHERE status = 'settled'";

constexpr const char* kClosed =
    "SELECT COUNT(*), COALESCE(SUM(pnl), 0) FROM paper_orders WHERE status = 'closed'";

// Net of both fees, newest date first. LIMIT applies after the grouping, so it picks the 14 latest
// target dates that have realised orders, which need not be 14 consecutive days.
constexpr const char* kDaily =
    "SELECT target_date, SUM(pnl-entry_fee-exit_fee) FROM paper_orders "
    "WHERE status IN ('settled','closed') "
    "GROUP BY target_date ORDER BY target_date DESC LIMIT 14";

// The latest are taken by id, not by target date or ts, and orders with status 'closed' are not
// listed.
constexpr const char* kRecent =
    "SELECT city, bucket, side, usd, pnl-entry_fee-exit_fee FROM paper_orders "
    "WHERE status = 'settled' ORDER BY id DESC LIMIT 20";

// SUM(pnl > 0) counts wins, because the comparison gives 1 or 0: pnl values of 3, -1 and 2 sum to
// 2. The four columns are read by position in shadow_summary_of, so their order must match it.
constexpr const char* kSummarySince =
    "SELECT COUNT(*), COALESCE(SUM(pnl > 0), 0), COALESCE(SUM(usd), 0), "
    "COALESCE(SUM(pnl), 0) FROM paper_orders WHERE status = 'settled' AND ts >= ?1";

// The NO-side edge band, [0.08, 0.20): from a start, or over the whole history with ?1
// bound to NULL.
constexpr const char* kShadowBandSince =
    "SELECT COUNT(*), COALESCE(SUM(pnl > 0), 0), COALESCE(SUM(usd), 0), "
    "COALESCE(SUM(pnl), 0) FROM paper_orders "
    "WHERE status = 'settled' AND side = 'NO' AND edge >= 0.08 AND edge < 0.20 AND ts >= ?1";
// The ?1 IS NULL test is true for every row once NULL is bound. It keeps one parameter in the
// text, so this statement is run through the same helper as the windowed one, and ts is not tested
// at all.
constexpr const char* kShadowBandAll =
    "SELECT COUNT(*), COALESCE(SUM(pnl > 0), 0), COALESCE(SUM(usd), 0), "
    "COALESCE(SUM(pnl), 0) FROM paper_orders "
    "WHERE status = 'settled' AND side = 'NO' AND edge >= 0.08 AND edge < 0.20 AND ?1 IS NULL";

// Counts the events entered and the orders placed in a cycle after the first. With cycles 1, 2 and
// 3 on one event and cycle 1 on another, it gives 2 events and 2 repeat orders. There is no status
// condition, so open orders count too.
constexpr const char* kShadowC4Entries =
    "SELECT COUNT(DISTINCT event_slug),COALESCE(SUM(cycle_no>1),0) "
    "FROM experiment_orders WHERE experiment='shadow_c4' AND ts>=?1";

// o = (pnl>0): whether the order's own side won. The family scores count only orders at or
// after ?2; a CASE without ELSE leaves the others out of AVG.
constexpr const char* kProbabilityScore =
    "SELECT COUNT(*), "
    "COUNT(model_prob_corr), "
    "COALESCE(SUM(ts>=?2 AND model_prob_family IS NOT NULL),0), "
    "COALESCE(SUM(ts>=?2 AND model_prob_family_corr IS NOT NULL),0), "
    "COALESCE(AVG((model_prob-(pnl>0))*(model_prob-(pnl>0))),0), "
    "AVG((model_prob_corr-(pnl>0))*(model_prob_corr-(pnl>0))), "
    "AVG(CASE WHEN ts>=?2 THEN (model_prob_family-(pnl>0))*(model_prob_family-(pnl>0)) END), "
    "AVG(CASE WHEN ts>=?2 "
    "THEN (model_prob_family_corr-(pnl>0))*(model_prob_family_corr-(pnl>0)) END), "
    "COALESCE(AVG((market_prob-(pnl>0))*(market_prob-(pnl>0))),0) "
    "FROM paper_orders WHERE status='settled' AND ts>=?1 AND market_prob IS NOT NULL";

// The table and condition of each FeeScope, in the enum's order. These are the only texts
// ever pasted into a fee summary's SQL.
struct FeeQuery {
  // Serves only the compile-time order check; fee_sql finds the row by its index.
  FeeScope scope;
  const char* table;
  // Must stay a chain of ANDs, because fee_sql appends " AND ts>=?1" to it. A bare OR at the top
  // level would bind more loosely, and the start would then limit only its last branch.
  const char* where_sql;
};
constexpr FeeQuery kFeeQueries[] = {
    {FeeScope::Paper, "paper_orders", "status IN ('settled','closed')"},
    {FeeScope::ShadowC, "shadow_orders", "policy='shadow_c' AND status IN ('settled','closed')"},
    {FeeScope::ShadowCYes, "shadow_orders",
     "policy='shadow_c' AND side='YES' AND status IN ('settled','closed')"},
    {FeeScope::ShadowCNo, "shadow_orders",
     "policy='shadow_c' AND side='NO' AND status IN ('settled','closed')"},
    {FeeScope::ShadowC4, "experiment_orders",
     "experiment='shadow_c4' AND status IN ('settled','closed')"},
    {FeeScope::ShadowC4Yes, "experiment_orders",
     "experiment='shadow_c4' AND side='YES' AND status IN ('settled','closed')"},
    {FeeScope::ShadowC4No, "experiment_orders",
     "experiment='shadow_c4' AND side='NO' AND status IN ('settled','closed')"},
};
// Taken from the table, so the array of statements and the bounds check in fee_sql grow with it.
constexpr std::size_t kFeeScopes = std::size(kFeeQueries);

// Checks the rows that are present. An enum value added at the end without a row here still
// compiles, and fee_sql then returns null for it.
constexpr bool fee_queries_in_enum_order() {
  for (std::size_t i = 0; i < kFeeScopes; ++i) {
    if (static_cast<std::size_t>(kFeeQueries[i].scope) != i) return false;
  }
  return true;
}
static_assert(fee_queries_in_enum_order(), "kFeeQueries must follow the order of FeeScope");

// The statement of `scope`, assembled once; null for a value outside the enum.
const std::string* fee_sql(FeeScope scope) {
  // A function-local static is built on the first call, and that initialisation is thread-safe.
  // The strings live until the program ends, so callers may keep the returned pointer.
  static const std::array<std::string, kFeeScopes> texts = [] {
    std::array<std::string, kFeeScopes> out;
    for (std::size_t i = 0; i < kFeeScopes; ++i) {
      out[i] = std::string(
                   "SELECT COUNT(*), COALESCE(SUM(usd),0), "
                   "COALESCE(SUM(pnl),0), COALESCE(SUM(entry_fee+exit_fee),0), "
                   "COALESCE(SUM(pnl-entry_fee-exit_fee),0) FROM ") +
               kFeeQueries[i].table + " WHERE " + kFeeQueries[i].where_sql + " AND ts>=?1";
    }
    return out;
  }();
  // A negative value would convert to a very large unsigned index, so the single upper bound below
  // also rejects it.
  const auto index = static_cast<std::size_t>(scope);
  return index < kFeeScopes ? &texts[index] : nullptr;
}

// An absent start binds as the empty text, which every timestamp is at or after. (Not a
// default string_view: SQLite binds a text without data as NULL, and nothing is >= NULL.)
std::string_view start_or_all(const std::optional<std::string>& start_ts) {
  // The view borrows the characters of start_ts, so the caller's string must outlive the use of
  // the view.
  return start_ts ? std::string_view(*start_ts) : std::string_view("");
}

// Runs one of the statements that select orders, wins, stake and pnl, in that order. The
// parameters are bound in the order given, and a failure to prepare or to read is passed on as the
// error.
template <class... Params>
Result<ShadowSummary> shadow_summary_of(detail::Connection& conn, const char* sql,
                                        const Params&... params) {
  auto st = detail::query(conn, sql, params...);
  if (!st) return tl::unexpected(st.error());
  ShadowSummary s;
  if (auto r = detail::aggregate_row(*st, s.orders, s.wins, s.stake, s.pnl); !r) {
    return tl::unexpected(r.error());
  }
  return s;
}

// For statements with a single column; T has to suit that column, such as an unsigned integer for
// COUNT and a double for SUM.
template <class T, class... Params>
Result<T> single_value(detail::Connection& conn, const char* sql, const Params&... params) {
  auto st = detail::query(conn, sql, params...);
  if (!st) return tl::unexpected(st.error());
  T value{};
  if (auto r = detail::aggregate_row(*st, value); !r) return tl::unexpected(r.error());
  return value;
}

// The current UTC date, YYYY-MM-DD: the head of the timestamp text.
std::string today() { return Store::now().substr(0, 10); }

}  // namespace

// Covers settled orders only, and its pnl is before fees.
Result<ShadowSummary> Store::summary_since(const std::optional<std::string>& start_ts) {
  return shadow_summary_of(*conn, kSummarySince, start_or_all(start_ts));
}

// The two cases need different SQL because ts >= NULL is never true: binding an absent start to
// the windowed statement would match no row.
Result<ShadowSummary> Store::shadow_summary(const std::optional<std::string>& start_ts) {
  if (start_ts) return shadow_summary_of(*conn, kShadowBandSince, *start_ts);
  return shadow_summary_of(*conn, kShadowBandAll, std::nullopt);
}

// A null statement text means a scope outside the table, which is reported as an error before the
// database is touched.
Result<FeeSummary> Store::fee_summary(FeeScope scope, const std::optional<std::string>& start_ts) {
  const std::string* sql = fee_sql(scope);
  if (sql == nullptr) return fail("unknown fee summary scope");
  auto st = detail::query(*conn, *sql, start_or_all(start_ts));
  if (!st) return tl::unexpected(st.error());
  FeeSummary s;
  // The targets follow the column order of the text built in fee_sql. The net figure comes from
  // its own SUM in SQL rather than from gross minus fees here, so the two may differ in the last
  // bits.
  if (auto r = detail::aggregate_row(*st, s.orders, s.stake, s.gross_pnl, s.fees, s.net_pnl); !r) {
    return tl::unexpected(r.error());
  }
  return s;
}

// Each Brier figure is the mean of (p - o) squared: a probability of 0.7 scores 0.09 on a won
// order and 0.49 on a lost one, so lower is better. start_ts selects the orders, while
// family_start_ts narrows only the family figures within them.
Result<ProbabilityScore> Store::probability_score(
    const std::optional<std::string>& start_ts, const std::optional<std::string>& family_start_ts) {
  auto st = detail::query(*conn, kProbabilityScore, start_or_all(start_ts),
                          start_or_all(family_start_ts));
  if (!st) return tl::unexpected(st.error());
  ProbabilityScore p;
  // Nine targets for nine columns, by position. The corrected and family averages have no COALESCE
  // and are NULL when no order carries such a probability, which keeps "no data" apart from a
  // perfect score of 0.
  if (auto r = detail::aggregate_row(*st, p.orders, p.corrected_orders, p.family_orders,
                                     p.family_corrected_orders, p.raw_brier, p.corrected_brier,
                                     p.family_raw_brier, p.family_corrected_brier, p.market_brier);
      !r) {
    return tl::unexpected(r.error());
  }
  return p;
}

namespace {

// The open, settled and closed figures of the paper ledger, then its daily and latest
// results.
Result<void> paper_results(detail::Connection& conn, ResultsSummary& out) {
  // Figures are written into out as they are read, so an error can leave it partly filled. The
  // caller discards it in that case.
  auto open = single_value<std::uint64_t>(conn, kOpenOrders);
  if (!open) return tl::unexpected(open.error());
  out.open_orders = *open;

  auto stake = single_value<double>(conn, kOpenStake);
  if (!stake) return tl::unexpected(stake.error());
  out.open_stake = *stake;

  {
    // Declared before the statement it is bound to, so the text outlives that statement.
    const std::string date = today();
    auto st = detail::query(conn, kPendingResolution, date);
    if (!st) return tl::unexpected(st.error());
    if (auto r =
            detail::aggregate_row(*st, out.pending_resolution_orders, out.pending_resolution_stake);
        !r) {
      return r;
    }
  }

  auto settled = single_value<std::uint64_t>(conn, kSettledOrders);
  if (!settled) return tl::unexpected(settled.error());
  out.settled_orders = *settled;

  auto wins = single_value<std::uint64_t>(conn, kSettledWins);
  if (!wins) return tl::unexpected(wins.error());
  out.wins = *wins;

  auto pnl = single_value<double>(conn, kSettledPnl);
  if (!pnl) return tl::unexpected(pnl.error());
  out.total_pnl = *pnl;

  {
    auto st = detail::query(conn, kClosed);
    if (!st) return tl::unexpected(st.error());
    if (auto r = detail::aggregate_row(*st, out.closed_orders, out.closed_pnl); !r) return r;
  }

  {
    auto st = detail::query(conn, kDaily);
    if (!st) return tl::unexpected(st.error());
    // A date whose orders all lack pnl sums to NULL and is left out.
    auto daily = st->collect<DailyPnl>(
        [](const detail::Statement& s, DailyPnl& d) { return s.row(d.target_date, d.net_pnl); });
    if (!daily) return tl::unexpected(daily.error());
    out.daily = std::move(*daily);
  }

  {
    auto st = detail::query(conn, kRecent);
    if (!st) return tl::unexpected(st.error());
    auto recent =
        st->collect<RecentSettlement>([](const detail::Statement& s, RecentSettlement& r) {
          // The order of the fields must match the columns of kRecent.
          return s.row(r.city, r.bucket, r.side, r.usd, r.net_pnl);
        });
    if (!recent) return tl::unexpected(recent.error());
    out.recent = std::move(*recent);
  }
  return {};
}

}  // namespace

// The first error ends the whole summary, and no partial result is returned.
Result<ResultsSummary> Store::results_summary() {
  ResultsSummary out;
  if (auto r = paper_results(*conn, out); !r) return tl::unexpected(r.error());

  // A marker that is missing or cannot be read opens the window on the whole history.
  const auto marker = [this](std::string_view key) -> std::optional<std::string> {
    auto value = start_marker(key);
    if (!value) return std::nullopt;
    return std::move(*value);
  };

  auto band_all = shadow_summary(std::nullopt);
  if (!band_all) return tl::unexpected(band_all.error());
  out.shadow_no_08_20_all = *band_all;

  // Without the marker this runs the same statement as the line for the whole history, so both
  // bands then show the same figures.
  auto band_forward = shadow_summary(marker("shadow_no_08_20_start"));
  if (!band_forward) return tl::unexpected(band_forward.error());
  out.shadow_no_08_20_forward = *band_forward;

  auto allocation = summary_since(marker("allocation_v2_start"));
  if (!allocation) return tl::unexpected(allocation.error());
  out.allocation_v2_forward = *allocation;

  // The pointer to member names the field to fill, so one helper serves all the scopes; the field
  // is written only on success.
  const auto fees = [this, &out](FeeScope scope, const std::optional<std::string>& start,
                                 FeeSummary ResultsSummary::*field) -> Result<void> {
    auto summary = fee_summary(scope, start);
    if (!summary) return tl::unexpected(summary.error());
    out.*field = *summary;
    return {};
  };

  const auto fee_start = marker("fee_accounting_v1_start");
  if (auto r = fees(FeeScope::Paper, fee_start, &ResultsSummary::fee_aware_forward); !r) {
    return tl::unexpected(r.error());
  }

  // The marker is read once and shared, so the total and its YES and NO parts cover the same
  // window.
  const auto c_start = marker("shadow_c_start");
  for (auto [scope, field] : {std::pair{FeeScope::ShadowC, &ResultsSummary::shadow_c_forward},
                              std::pair{FeeScope::ShadowCYes, &ResultsSummary::shadow_c_yes},
                              std::pair{FeeScope::ShadowCNo, &ResultsSummary::shadow_c_no}}) {
    if (auto r = fees(scope, c_start, field); !r) return tl::unexpected(r.error());
  }

  const auto c4_start = marker("shadow_c4_start");
  for (auto [scope, field] : {std::pair{FeeScope::ShadowC4, &ResultsSummary::shadow_c4_forward},
                              std::pair{FeeScope::ShadowC4Yes, &ResultsSummary::shadow_c4_yes},
                              std::pair{FeeScope::ShadowC4No, &ResultsSummary::shadow_c4_no}}) {
    if (auto r = fees(scope, c4_start, field); !r) return tl::unexpected(r.error());
  }
  {
    // Uses the same start as the fee figures above but counts orders of every status, so its
    // numbers need not agree with shadow_c4_forward.orders.
    auto st = detail::query(*conn, kShadowC4Entries, start_or_all(c4_start));
    if (!st) return tl::unexpected(st.error());
    if (auto r = detail::aggregate_row(*st, out.shadow_c4_events, out.shadow_c4_repeat_orders);
        !r) {
      return tl::unexpected(r.error());
    }
  }

  // Two separate markers: the family figures can start later than the score itself. If only the
  // family marker is absent, they cover every order in the score's window that has a family
  // probability.
  const auto score_start = marker("prob_score_v1_start");
  const auto family_start = marker("model_family_v1_start");
  auto score = probability_score(score_start, family_start);
  if (!score) return tl::unexpected(score.error());
  out.probability_score = *score;
  return out;
}

}  // namespace korrin::store
