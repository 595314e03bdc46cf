// Results of the strategies for the dashboard: the paper ledger's open, settled and closed
// figures, forward windows from the start markers, fee-aware results of the shadow policy
// and the cycle experiment, and probability scores.
//
// The statements below define the figures. results_summary reads most of them in one pass
// per table (store/summary_passes.h), held to these statements bit for bit, and falls back
// on them wherever a pass cannot promise that.

#include <array>
#include <cstddef>
#include <initializer_list>
#include <utility>

#include "korrin/store.h"
#include "korrin/store/connection.h"
#include "korrin/store/query.h"
#include "korrin/store/sql_text.h"
#include "korrin/store/summary_passes.h"

namespace korrin::store {
namespace {

// The open, pending, settled and closed figures of the paper ledger in one pass over the
// table: the file format has no index on status, so each figure on its own would scan it
// again. Each figure is the one of its own query ("SELECT COUNT(*) ... WHERE status =
// 'open'", ...), summed over the same rows in the same order. ?1 is today's date.
constexpr const char* kPaperFigures =
    "SELECT COALESCE(SUM(status = 'open'), 0), "
    "COALESCE(SUM(CASE WHEN status = 'open' THEN usd + entry_fee END), 0), "
    "COALESCE(SUM(status = 'open' AND target_date < ?1), 0), "
    "COALESCE(SUM(CASE WHEN status = 'open' AND target_date < ?1 THEN usd + entry_fee END), 0), "
    "COALESCE(SUM(status = 'settled'), 0), "
    "COALESCE(SUM(status = 'settled' AND pnl > 0), 0), "
    "COALESCE(SUM(CASE WHEN status = 'settled' THEN pnl END), 0), "
    "COALESCE(SUM(status = 'closed'), 0), "
    "COALESCE(SUM(CASE WHEN status = 'closed' THEN pnl END), 0) "
    "FROM paper_orders";

constexpr const char* kDaily =
    "SELECT target_date, SUM(pnl-entry_fee-exit_fee) FROM paper_orders "
    "WHERE status IN ('settled','closed') "
    "GROUP BY target_date ORDER BY target_date DESC LIMIT 14";

constexpr auto kRecent = detail::sql_join(
    "SELECT city, bucket, side, usd, pnl-entry_fee-exit_fee FROM paper_orders "
    "WHERE status = 'settled' ORDER BY id DESC LIMIT ",
    detail::sql_number<kRecentSettlements>());

constexpr const char* kSummarySince =
    "SELECT COUNT(*), COALESCE(SUM(pnl > 0), 0), COALESCE(SUM(usd), 0), "
    "COALESCE(SUM(pnl), 0) FROM paper_orders WHERE status = 'settled' AND ts >= ?1";

// The NO-side edge band, [0.08, 0.20): from a start, or over the whole history with ?1
// bound to NULL.
constexpr const char* kShadowBandSince =
    "SELECT COUNT(*), COALESCE(SUM(pnl > 0), 0), COALESCE(SUM(usd), 0), "
    "COALESCE(SUM(pnl), 0) FROM paper_orders "
    "WHERE status = 'settled' AND side = 'NO' AND edge >= 0.08 AND edge < 0.20 AND ts >= ?1";
constexpr const char* kShadowBandAll =
    "SELECT COUNT(*), COALESCE(SUM(pnl > 0), 0), COALESCE(SUM(usd), 0), "
    "COALESCE(SUM(pnl), 0) FROM paper_orders "
    "WHERE status = 'settled' AND side = 'NO' AND edge >= 0.08 AND edge < 0.20 AND ?1 IS NULL";

constexpr auto kShadowC4Entries = detail::sql_join(
    "SELECT COUNT(DISTINCT event_slug),COALESCE(SUM(cycle_no>1),0) "
    "FROM experiment_orders WHERE experiment='",
    kTrendExperiment, "' AND ts>=?1");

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
  FeeScope scope;
  const char* table;
  const char* where_sql;
};
// The conditions of the shadow policy's and the cycle experiment's fee scopes.
constexpr auto kShadowCWhere =
    detail::sql_join("policy='", kShadowPolicy, "' AND status IN ('settled','closed')");
constexpr auto kShadowCYesWhere = detail::sql_join(
    "policy='", kShadowPolicy, "' AND side='YES' AND status IN ('settled','closed')");
constexpr auto kShadowCNoWhere = detail::sql_join(
    "policy='", kShadowPolicy, "' AND side='NO' AND status IN ('settled','closed')");
constexpr auto kShadowC4Where =
    detail::sql_join("experiment='", kTrendExperiment, "' AND status IN ('settled','closed')");
constexpr auto kShadowC4YesWhere = detail::sql_join(
    "experiment='", kTrendExperiment, "' AND side='YES' AND status IN ('settled','closed')");
constexpr auto kShadowC4NoWhere = detail::sql_join(
    "experiment='", kTrendExperiment, "' AND side='NO' AND status IN ('settled','closed')");

constexpr FeeQuery kFeeQueries[] = {
    {FeeScope::Paper, "paper_orders", "status IN ('settled','closed')"},
    {FeeScope::ShadowC, "shadow_orders", kShadowCWhere.chars.data()},
    {FeeScope::ShadowCYes, "shadow_orders", kShadowCYesWhere.chars.data()},
    {FeeScope::ShadowCNo, "shadow_orders", kShadowCNoWhere.chars.data()},
    {FeeScope::ShadowC4, "experiment_orders", kShadowC4Where.chars.data()},
    {FeeScope::ShadowC4Yes, "experiment_orders", kShadowC4YesWhere.chars.data()},
    {FeeScope::ShadowC4No, "experiment_orders", kShadowC4NoWhere.chars.data()},
};
constexpr std::size_t kFeeScopes = std::size(kFeeQueries);

constexpr bool fee_queries_in_enum_order() {
  for (std::size_t i = 0; i < kFeeScopes; ++i) {
    if (static_cast<std::size_t>(kFeeQueries[i].scope) != i) return false;
  }
  return true;
}
static_assert(fee_queries_in_enum_order(), "kFeeQueries must follow the order of FeeScope");

// The statement of `scope`, assembled once; null for a value outside the enum.
const std::string* fee_sql(FeeScope scope) {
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
  const auto index = static_cast<std::size_t>(scope);
  return index < kFeeScopes ? &texts[index] : nullptr;
}

// An absent start binds as the empty text, which every timestamp is at or after. (Not a
// default string_view: SQLite binds a text without data as NULL, and nothing is >= NULL.)
std::string_view start_or_all(const std::optional<std::string>& start_ts) {
  return start_ts ? std::string_view(*start_ts) : std::string_view("");
}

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

// The current UTC date, YYYY-MM-DD: the head of the timestamp text.
std::string today() { return Store::now().substr(0, 10); }

}  // namespace

Result<ShadowSummary> Store::summary_since(const std::optional<std::string>& start_ts) {
  return shadow_summary_of(*conn, kSummarySince, start_or_all(start_ts));
}

Result<ShadowSummary> Store::shadow_summary(const std::optional<std::string>& start_ts) {
  if (start_ts) return shadow_summary_of(*conn, kShadowBandSince, *start_ts);
  return shadow_summary_of(*conn, kShadowBandAll, std::nullopt);
}

Result<FeeSummary> Store::fee_summary(FeeScope scope, const std::optional<std::string>& start_ts) {
  const std::string* sql = fee_sql(scope);
  if (sql == nullptr) return fail(ErrorKind::InvalidInput, "unknown fee summary scope");
  auto st = detail::query(*conn, *sql, start_or_all(start_ts));
  if (!st) return tl::unexpected(st.error());
  FeeSummary s;
  if (auto r = detail::aggregate_row(*st, s.orders, s.stake, s.gross_pnl, s.fees, s.net_pnl); !r) {
    return tl::unexpected(r.error());
  }
  return s;
}

Result<ProbabilityScore> Store::probability_score(
    const std::optional<std::string>& start_ts, const std::optional<std::string>& family_start_ts) {
  auto st = detail::query(*conn, kProbabilityScore, start_or_all(start_ts),
                          start_or_all(family_start_ts));
  if (!st) return tl::unexpected(st.error());
  ProbabilityScore p;
  if (auto r = detail::aggregate_row(*st, p.orders, p.corrected_orders, p.family_orders,
                                     p.family_corrected_orders, p.raw_brier, p.corrected_brier,
                                     p.family_raw_brier, p.family_corrected_brier, p.market_brier);
      !r) {
    return tl::unexpected(r.error());
  }
  return p;
}

namespace {

template <class T>
Result<void> assign(Result<T> value, T& field) {
  if (!value) return tl::unexpected(value.error());
  field = std::move(*value);
  return {};
}

// The paper figures by their own statements: what read_paper_figures computes in one pass,
// and the definition it is held to.
Result<void> paper_figures_by_statements(Store& store, detail::Connection& conn,
                                         const detail::PaperWindows& w, ResultsSummary& out) {
  {
    auto st = detail::query(conn, kPaperFigures, w.today);
    if (!st) return tl::unexpected(st.error());
    if (auto r = detail::aggregate_row(*st, out.open_orders, out.open_stake,
                                       out.pending_resolution_orders, out.pending_resolution_stake,
                                       out.settled_orders, out.wins, out.total_pnl,
                                       out.closed_orders, out.closed_pnl);
        !r) {
      return r;
    }
  }
  {
    auto st = detail::query(conn, kDaily);
    if (!st) return tl::unexpected(st.error());
    // A date whose orders all lack pnl sums to NULL and is left out.
    auto daily = st->collect<DailyPnl>(
        [](const detail::Statement& s, DailyPnl& d) { return s.row(d.target_date, d.net_pnl); });
    if (auto r = assign(std::move(daily), out.daily); !r) return r;
  }
  if (auto r = assign(store.shadow_summary(std::nullopt), out.shadow_no_08_20_all); !r) return r;
  if (auto r = assign(store.shadow_summary(w.band_start), out.shadow_no_08_20_forward); !r) {
    return r;
  }
  if (auto r = assign(store.summary_since(w.allocation_start), out.allocation_v2_forward); !r) {
    return r;
  }
  if (auto r = assign(store.fee_summary(FeeScope::Paper, w.fee_start), out.fee_aware_forward); !r) {
    return r;
  }
  return assign(store.probability_score(w.score_start, w.family_start), out.probability_score);
}

// The bot_meta keys of the strategies' starts.
constexpr auto kShadowCStart = detail::sql_join(kShadowPolicy, "_start");
constexpr auto kShadowC4Start = detail::sql_join(kTrendExperiment, "_start");

// The "shadow_c" or "shadow_c4" fee summaries by their own statements.
Result<void> fee_figures_by_statements(Store& store, const std::optional<std::string>& start,
                                       std::initializer_list<std::pair<FeeScope, FeeSummary*>> to) {
  for (const auto& [scope, field] : to) {
    if (auto r = assign(store.fee_summary(scope, start), *field); !r) return r;
  }
  return {};
}

}  // namespace

namespace detail {

// Each group of figures comes from a one-pass read where one can reproduce its statements
// exactly, and from the statements otherwise (see store/summary_passes.h).
Result<ResultsSummary> results_summary(Store& store, Connection& conn, const ActivityWindow& window,
                                       PassExtras& extras, bool& complete) {
  // A marker that is missing or cannot be read opens the window on the whole history.
  const auto marker = [&store](std::string_view key) -> std::optional<std::string> {
    auto value = store.start_marker(key);
    if (!value) return std::nullopt;
    return std::move(*value);
  };
  ResultsSummary out;
  complete = true;

  const PaperWindows windows{
      today(),
      marker("shadow_no_08_20_start"),
      marker("allocation_v2_start"),
      marker("fee_accounting_v1_start"),
      marker("prob_score_v1_start"),
      marker("model_family_v1_start"),
  };
  if (!read_paper_figures(conn, windows, window, out, extras)) {
    complete = false;
    if (auto r = paper_figures_by_statements(store, conn, windows, out); !r) {
      return tl::unexpected(r.error());
    }
  }

  {
    auto st = query(conn, kRecent);
    if (!st) return tl::unexpected(st.error());
    auto recent = st->collect<RecentSettlement>([](const Statement& s, RecentSettlement& r) {
      return s.row(r.city, r.bucket, r.side, r.usd, r.net_pnl);
    });
    if (auto r = assign(std::move(recent), out.recent); !r) return tl::unexpected(r.error());
  }

  const auto c_start = marker(kShadowCStart);
  if (!read_shadow_c_figures(conn, c_start, window, out, extras)) {
    complete = false;
    if (auto r = fee_figures_by_statements(store, c_start,
                                           {{FeeScope::ShadowC, &out.shadow_c_forward},
                                            {FeeScope::ShadowCYes, &out.shadow_c_yes},
                                            {FeeScope::ShadowCNo, &out.shadow_c_no}});
        !r) {
      return tl::unexpected(r.error());
    }
  }

  const auto c4_start = marker(kShadowC4Start);
  if (!read_shadow_c4_figures(conn, c4_start, window, out, extras)) {
    complete = false;
    if (auto r = fee_figures_by_statements(store, c4_start,
                                           {{FeeScope::ShadowC4, &out.shadow_c4_forward},
                                            {FeeScope::ShadowC4Yes, &out.shadow_c4_yes},
                                            {FeeScope::ShadowC4No, &out.shadow_c4_no}});
        !r) {
      return tl::unexpected(r.error());
    }
    auto st = query(conn, kShadowC4Entries, start_or_all(c4_start));
    if (!st) return tl::unexpected(st.error());
    if (auto r = aggregate_row(*st, out.shadow_c4_events, out.shadow_c4_repeat_orders); !r) {
      return tl::unexpected(r.error());
    }
  }
  return out;
}

}  // namespace detail

Result<ResultsSummary> Store::results_summary() {
  detail::PassExtras unused;
  bool complete = false;
  return detail::results_summary(*this, *conn, detail::activity_window(), unused, complete);
}

}  // namespace korrin::store
