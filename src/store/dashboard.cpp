// The dashboard's live queries: what the scanner and the strategies did in the last day, and
// the open positions with their bucket's latest quote.

#include "store.h"
#include "store/connection.h"
#include "store/query.h"

namespace korrin::store {
namespace {

// ?1 is now: the window is the 24 hours before it, compared as julian days so that any
// timestamp SQLite can parse counts and one it cannot never does.
constexpr const char* kSnapshotActivity =
    "SELECT COUNT(*), COUNT(DISTINCT event_slug), COUNT(DISTINCT city), "
    "COALESCE(SUM(reference_bid IS NOT NULL AND reference_ask IS NOT NULL),0), "
    "COALESCE(SUM(model_prob_family IS NOT NULL),0), "
    "COALESCE(SUM(model_prob_family_corr IS NOT NULL),0), "
    "COALESCE(SUM(forecast_batch_id IS NOT NULL),0), "
    "AVG(CASE WHEN model_prob_family IS NOT NULL THEN ABS(model_prob_family-model_prob) END), "
    "MAX(CASE WHEN model_prob_family IS NOT NULL THEN ABS(model_prob_family-model_prob) END) "
    "FROM snapshots WHERE julianday(ts) >= julianday(?1, '-24 hours')";

// Counts paper orders by when they were opened, whatever their status is now. The window has a
// start but no end: with now at noon, a ts of noon yesterday counts, one a minute earlier does
// not, and one later than now would.
constexpr const char* kPaperOpened =
    "SELECT COUNT(*) FROM paper_orders WHERE julianday(ts) >= julianday(?1, '-24 hours')";

// The time tests sit inside the sums rather than in WHERE, because the open count and stake must
// include positions older than a day. One order can count twice: opened and closed within the
// window, it adds to both of the first two columns. An open order of usd 10 with an entry fee of
// 0.2 adds 10.2 to the stake, and other statuses give NULL, which SUM skips. Over no rows SUM is
// NULL, hence each COALESCE.
constexpr const char* kShadowCActivity =
    "SELECT COALESCE(SUM(julianday(ts) >= julianday(?1, '-24 hours')),0), "
    "COALESCE(SUM(closed_ts IS NOT NULL AND julianday(closed_ts) >= julianday(?1, '-24 "
    "hours')),0), "
    "COALESCE(SUM(status='open'),0), "
    "COALESCE(SUM(CASE WHEN status='open' THEN usd + entry_fee END),0) "
    "FROM shadow_orders WHERE policy='shadow_c'";

// Must keep the column order of kShadowCActivity, since strategy_activity reads both; only the
// table and the column that selects the strategy differ.
constexpr const char* kShadowC4Activity =
    "SELECT COALESCE(SUM(julianday(ts) >= julianday(?1, '-24 hours')),0), "
    "COALESCE(SUM(closed_ts IS NOT NULL AND julianday(closed_ts) >= julianday(?1, '-24 "
    "hours')),0), "
    "COALESCE(SUM(status='open'),0), "
    "COALESCE(SUM(CASE WHEN status='open' THEN usd + entry_fee END),0) "
    "FROM experiment_orders WHERE experiment='shadow_c4'";

// The latest snapshot of a bucket is the one with the highest id (the last written), found
// through idx_snapshots_latest_quote; a position without one keeps NULL quotes.
constexpr const char* kOpenOrders =
    "SELECT o.strategy, o.city, o.kind, o.target_date, o.bucket, o.side, o.price, o.shares, "
    "o.usd, o.model_prob, o.edge, o.fee_rate, o.fee_exponent, o.entry_fee, "
    "s.best_bid, s.best_ask, COALESCE(s.quote_source, 'gamma') "
    "FROM ("
    "SELECT 'Hold' AS strategy, city, kind, target_date, bucket, side, price, shares, usd, "
    "model_prob, edge, event_slug, fee_rate, fee_exponent, entry_fee "
    "FROM paper_orders WHERE status='open' "
    "UNION ALL "
    "SELECT 'C3', city, kind, target_date, bucket, side, price, shares, usd, "
    "model_prob, edge, event_slug, fee_rate, fee_exponent, entry_fee "
    "FROM shadow_orders WHERE status='open' AND policy='shadow_c' "
    "UNION ALL "
    "SELECT 'C4', city, kind, target_date, bucket, side, price, shares, usd, "
    "model_prob, edge, event_slug, fee_rate, fee_exponent, entry_fee "
    "FROM experiment_orders WHERE status='open' AND experiment='shadow_c4'"
    ") AS o "
    "LEFT JOIN snapshots AS s ON s.id = (SELECT MAX(id) FROM snapshots "
    "WHERE event_slug = o.event_slug AND bucket = o.bucket) "
    "ORDER BY o.target_date, o.city, o.bucket, o.strategy";

// Opened, closed and open counts and the open stake of one shadow strategy.
Result<void> strategy_activity(detail::Connection& conn, const char* sql, const std::string& now,
                               std::uint64_t& opened, std::uint64_t& closed, std::uint64_t& open,
                               double& open_stake) {
  // `now` is bound once and serves both uses of ?1 in the statement.
  auto st = detail::query(conn, sql, now);
  if (!st) return tl::unexpected(st.error());
  // The targets are matched to columns by position. The three counts share a type, so a reordered
  // SELECT would still compile and put figures under the wrong names.
  return detail::aggregate_row(*st, opened, closed, open, open_stake);
}

}  // namespace

// Gathers the figures from four statements run in turn; the first failure returns its error and
// drops whatever was already filled in.
Result<DashboardActivity> Store::dashboard_activity_24h() {
  // Read once so that every window starts at the same instant. The qualifier is needed because the
  // local `now` hides the member function within its own initializer.
  const std::string now = Store::now();
  DashboardActivity a;
  {
    auto st = detail::query(*conn, kSnapshotActivity, now);
    if (!st) return tl::unexpected(st.error());
    // The last two columns have no COALESCE: without a family probability in the window the
    // average and maximum are NULL, while the sums before them are 0.
    if (auto r =
            detail::aggregate_row(*st, a.snapshots, a.events, a.cities, a.reference_quotes,
                                  a.family_snapshots, a.family_corrected_snapshots,
                                  a.batch_linked_snapshots, a.avg_family_delta, a.max_family_delta);
        !r) {
      return tl::unexpected(r.error());
    }
  }
  {
    auto st = detail::query(*conn, kPaperOpened, now);
    if (!st) return tl::unexpected(st.error());
    if (auto r = detail::aggregate_row(*st, a.paper_opened); !r) return tl::unexpected(r.error());
  }
  // Only the opened and closed counts cover the last day; the open count and stake describe all
  // positions open now.
  if (auto r = strategy_activity(*conn, kShadowCActivity, now, a.shadow_c_opened, a.shadow_c_closed,
                                 a.shadow_c_open, a.shadow_c_open_stake);
      !r) {
    return tl::unexpected(r.error());
  }
  if (auto r = strategy_activity(*conn, kShadowC4Activity, now, a.shadow_c4_opened,
                                 a.shadow_c4_closed, a.shadow_c4_open, a.shadow_c4_open_stake);
      !r) {
    return tl::unexpected(r.error());
  }
  return a;
}

// Lists open positions of all three strategies in one result, sorted by target date, city, bucket
// and strategy.
Result<std::vector<OpenOrderRow>> Store::open_orders_list() {
  auto st = detail::query(*conn, kOpenOrders);
  if (!st) return tl::unexpected(st.error());
  return st->collect<OpenOrderRow>([](const detail::Statement& s, OpenOrderRow& r) {
    // The fields follow the outer SELECT's column order. A position without a snapshot still gets
    // 'gamma' as its quote source, so only the bid and ask can show that no quote was found.
    return s.row(r.strategy, r.city, r.kind, r.target_date, r.bucket, r.side, r.price, r.shares,
                 r.usd, r.model_prob, r.edge, r.fee_rate, r.fee_exponent, r.entry_fee, r.cur_bid,
                 r.cur_ask, r.quote_source);
  });
}

}  // namespace korrin::store
