// The dashboard's live queries: what the scanner and the strategies did in the last day, and
// the open positions with their bucket's latest quote.

#include <cstdint>
#include <limits>
#include <string>

#include "korrin/clock.h"
#include "korrin/store.h"
#include "korrin/store/connection.h"
#include "korrin/store/query.h"
#include "korrin/store/sql_text.h"
#include "korrin/store/summary_passes.h"

namespace korrin::store {
namespace {

// The 24-hour window. ?1 is now; a row is in the window when julianday(ts) >=
// julianday(?1, '-24 hours'): any timestamp SQLite can read counts, one it cannot never does.
// julianday() is costly and no index serves it, so each window first tests the text of ts
// with a test that every row in the window passes: ts >= ?2, the date five days before now,
// or ts < '2000'. Why every such row passes it:
// - A date ("YYYY-MM-DD...") sorts by its date, and the instant it stands for lies less than
//   four days after that date, even at hour 24 with offset -14:59 on a day 31 of a short month.
// - Besides dates, julianday() reads times of day (dated 2000-01-01, before any window of
//   ours), 'now' (sorting after ?2) and julian day numbers. For a now in the years 2000 to
//   2599 those sort at or after ?2, or before '2000' when they start with a sign, a space, a
//   zero, a point or "2.".
// On snapshots the text test runs on idx_snapshots_maker (ts, ...), and the rows it finds are
// summed in id order, as a scan of the table sums them.
constexpr const char* kSnapshotActivity =
    "SELECT COUNT(*), COUNT(DISTINCT event_slug), COUNT(DISTINCT city), "
    "COALESCE(SUM(reference_bid IS NOT NULL AND reference_ask IS NOT NULL),0), "
    "COALESCE(SUM(model_prob_family IS NOT NULL),0), "
    "COALESCE(SUM(model_prob_family_corr IS NOT NULL),0), "
    "COALESCE(SUM(forecast_batch_id IS NOT NULL),0), "
    "AVG(CASE WHEN model_prob_family IS NOT NULL THEN ABS(model_prob_family-model_prob) END), "
    "MAX(CASE WHEN model_prob_family IS NOT NULL THEN ABS(model_prob_family-model_prob) END) "
    "FROM snapshots WHERE id IN (SELECT id FROM snapshots "
    "WHERE (ts < '2000' OR ts >= ?2) AND julianday(ts) >= julianday(?1, '-24 hours'))";

constexpr const char* kPaperOpened =
    "SELECT COUNT(*) FROM paper_orders "
    "WHERE (ts < '2000' OR ts >= ?2) AND julianday(ts) >= julianday(?1, '-24 hours')";

// Opened and closed in the window, and open now, of one strategy: counts, which one scan of
// the table gives more cheaply than the lookups through the strategy's index (NOT INDEXED).
// Then the open stake, a sum of doubles, added in the order of the strategy's index by event
// as it always was.
constexpr auto kShadowCActivity = detail::sql_join(
    "SELECT COALESCE(SUM(CASE WHEN ts < '2000' OR ts >= ?2 "
    "THEN julianday(ts) >= julianday(?1, '-24 hours') END),0), "
    "COALESCE(SUM(CASE WHEN closed_ts < '2000' OR closed_ts >= ?2 "
    "THEN julianday(closed_ts) >= julianday(?1, '-24 hours') END),0), "
    "COALESCE(SUM(status='open'),0), "
    "(SELECT COALESCE(SUM(stake),0) FROM (SELECT usd + entry_fee AS stake FROM shadow_orders "
    "WHERE policy='",
    kShadowPolicy,
    "' AND status='open' ORDER BY event_slug, id)) "
    "FROM shadow_orders NOT INDEXED WHERE policy='",
    kShadowPolicy, "'");

constexpr auto kShadowC4Activity = detail::sql_join(
    "SELECT COALESCE(SUM(CASE WHEN ts < '2000' OR ts >= ?2 "
    "THEN julianday(ts) >= julianday(?1, '-24 hours') END),0), "
    "COALESCE(SUM(CASE WHEN closed_ts < '2000' OR closed_ts >= ?2 "
    "THEN julianday(closed_ts) >= julianday(?1, '-24 hours') END),0), "
    "COALESCE(SUM(status='open'),0), "
    "(SELECT COALESCE(SUM(stake),0) FROM (SELECT usd + entry_fee AS stake FROM experiment_orders "
    "WHERE experiment='",
    kTrendExperiment,
    "' AND status='open' ORDER BY event_slug, id)) "
    "FROM experiment_orders NOT INDEXED WHERE experiment='",
    kTrendExperiment, "'");

// The latest snapshot of a bucket is the one with the highest id (the last written), found
// through idx_snapshots_latest_quote; a position without one keeps NULL quotes. ?1 and ?2
// bound the ids of the open paper orders: every id for open_orders_list(), and for
// dashboard_figures() the first and last open one its paper pass met in the same read, which
// spares a second scan of paper_orders.
constexpr auto kOpenOrders = detail::sql_join(
    "SELECT o.strategy, o.city, o.kind, o.target_date, o.bucket, o.side, o.price, o.shares, "
    "o.usd, o.model_prob, o.edge, o.fee_rate, o.fee_exponent, o.entry_fee, "
    "s.best_bid, s.best_ask, COALESCE(s.quote_source, 'gamma') "
    "FROM ("
    "SELECT 'Hold' AS strategy, city, kind, target_date, bucket, side, price, shares, usd, "
    "model_prob, edge, event_slug, fee_rate, fee_exponent, entry_fee "
    "FROM paper_orders WHERE status='open' AND id BETWEEN ?1 AND ?2 "
    "UNION ALL "
    "SELECT 'C3', city, kind, target_date, bucket, side, price, shares, usd, "
    "model_prob, edge, event_slug, fee_rate, fee_exponent, entry_fee "
    "FROM shadow_orders WHERE status='open' AND policy='",
    kShadowPolicy,
    "' "
    "UNION ALL "
    "SELECT 'C4', city, kind, target_date, bucket, side, price, shares, usd, "
    "model_prob, edge, event_slug, fee_rate, fee_exponent, entry_fee "
    "FROM experiment_orders WHERE status='open' AND experiment='",
    kTrendExperiment,
    "'"
    ") AS o "
    "LEFT JOIN snapshots AS s ON s.id = (SELECT MAX(id) FROM snapshots "
    "WHERE event_slug = o.event_slug AND bucket = o.bucket) "
    "ORDER BY o.target_date, o.city, o.bucket, o.strategy");

// Opened, closed and open counts and the open stake of one shadow strategy.
Result<void> strategy_activity(detail::Connection& conn, std::string_view sql,
                               const detail::ActivityWindow& w, std::uint64_t& opened,
                               std::uint64_t& closed, std::uint64_t& open, double& open_stake) {
  auto st = detail::query(conn, sql, w.now, w.text_bound);
  if (!st) return tl::unexpected(st.error());
  return detail::aggregate_row(*st, opened, closed, open, open_stake);
}

// The snapshot figures of the activity.
Result<void> snapshot_activity(detail::Connection& conn, const detail::ActivityWindow& w,
                               DashboardActivity& a) {
  auto st = detail::query(conn, kSnapshotActivity, w.now, w.text_bound);
  if (!st) return tl::unexpected(st.error());
  return detail::aggregate_row(*st, a.snapshots, a.events, a.cities, a.reference_quotes,
                               a.family_snapshots, a.family_corrected_snapshots,
                               a.batch_linked_snapshots, a.avg_family_delta, a.max_family_delta);
}

}  // namespace

Result<DashboardActivity> Store::dashboard_activity_24h() {
  const detail::ActivityWindow w = detail::activity_window();
  DashboardActivity a;
  if (auto r = snapshot_activity(*conn, w, a); !r) return tl::unexpected(r.error());
  {
    auto st = detail::query(*conn, kPaperOpened, w.now, w.text_bound);
    if (!st) return tl::unexpected(st.error());
    if (auto r = detail::aggregate_row(*st, a.paper_opened); !r) return tl::unexpected(r.error());
  }
  if (auto r = strategy_activity(*conn, kShadowCActivity, w, a.shadow_c_opened, a.shadow_c_closed,
                                 a.shadow_c_open, a.shadow_c_open_stake);
      !r) {
    return tl::unexpected(r.error());
  }
  if (auto r = strategy_activity(*conn, kShadowC4Activity, w, a.shadow_c4_opened,
                                 a.shadow_c4_closed, a.shadow_c4_open, a.shadow_c4_open_stake);
      !r) {
    return tl::unexpected(r.error());
  }
  return a;
}

// The results summary's passes read paper_orders and the two strategies' orders in full.
// They count the activity's figures of those tables on the way, and note where the open
// paper orders lie, so that only the snapshot figures need a read of their own and the open
// positions no second scan of paper_orders. One read transaction keeps every figure at one
// moment, which those ids need. Where a pass gave up or a read failed, each part comes from
// its own method, which reports its own error.
DashboardFigures Store::dashboard_figures() {
  auto moment = detail::TransactionGuard::begin(*conn, /*immediate=*/false);
  if (!moment) return {results_summary(), dashboard_activity_24h(), open_orders_list()};
  const detail::ActivityWindow window = detail::activity_window();
  detail::PassExtras extras;
  bool complete = false;
  auto results = detail::results_summary(*this, *conn, window, extras, complete);
  if (!results || !complete) {
    return {std::move(results), dashboard_activity_24h(), open_orders_list()};
  }
  if (!snapshot_activity(*conn, window, extras.activity)) {
    return {std::move(results), dashboard_activity_24h(), open_orders_list()};
  }
  return {std::move(results), extras.activity,
          open_orders_between(extras.first_open_paper_id, extras.last_open_paper_id)};
  // `moment` ends the read transaction.
}

Result<std::vector<OpenOrderRow>> Store::open_orders_list() {
  return open_orders_between(std::numeric_limits<std::int64_t>::min(),
                             std::numeric_limits<std::int64_t>::max());
}

Result<std::vector<OpenOrderRow>> Store::open_orders_between(std::int64_t first_paper_id,
                                                             std::int64_t last_paper_id) {
  auto st = detail::query(*conn, kOpenOrders, first_paper_id, last_paper_id);
  if (!st) return tl::unexpected(st.error());
  return st->collect<OpenOrderRow>([](const detail::Statement& s, OpenOrderRow& r) {
    return s.row(r.strategy, r.city, r.kind, r.target_date, r.bucket, r.side, r.price, r.shares,
                 r.usd, r.model_prob, r.edge, r.fee_rate, r.fee_exponent, r.entry_fee, r.cur_bid,
                 r.cur_ask, r.quote_source);
  });
}

}  // namespace korrin::store
