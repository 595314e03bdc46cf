#pragma once
// The statements of the maker simulation ledger. Internal to src/korrin/store/; the benchmarks
// read them to measure each against its floor and to print its query plan.

namespace korrin::store::detail::maker_sql {

// The latest signalled snapshot of each market and side in the window. The window and the
// grouping run on idx_snapshots_maker alone (it covers ts, market_id, signal_side and the row
// id); only the winners are read from the table.
inline constexpr const char* kLatestSignalled =
    "SELECT s.id, s.event_slug, s.market_id, s.signal_side, s.signal_usd "
    "FROM (SELECT MAX(id) AS id FROM snapshots "
    "WHERE ts >= ?1 AND market_id IS NOT NULL AND signal_side IS NOT NULL "
    "GROUP BY market_id, signal_side) AS latest "
    "JOIN snapshots AS s ON s.id = latest.id";

// The earliest timestamp of the rows kLatestSignalled reads from a window starting at ?1:
// rows leave the window only once its start passes it.
inline constexpr const char* kEarliestSignalled =
    "SELECT MIN(ts) FROM snapshots "
    "WHERE ts >= ?1 AND market_id IS NOT NULL AND signal_side IS NOT NULL";

// The pairs holding an open order of a policy, read once per call: excluding them row by
// row in SQL (NOT EXISTS per candidate, or a row-value NOT IN, which SQLite checks for NULLs
// by a scan per miss) costs many times the window query.
inline constexpr const char* kOpenPairs =
    "SELECT market_id, side FROM maker_sim_orders WHERE status = 'open' AND policy = ?1";

inline constexpr const char* kInsertOrder =
    "INSERT INTO maker_sim_orders (source_snapshot_id, created_ts, expires_ts, event_slug, "
    "market_id, token_id, side, price, shares, queue_ahead, policy, tick) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
    "ON CONFLICT (source_snapshot_id, policy) DO NOTHING";

inline constexpr const char* kOpenOrdersOfToken =
    "SELECT id, price, shares, queue_ahead, traded_at_or_through, filled_shares "
    "FROM maker_sim_orders WHERE token_id = ?1 AND status = 'open'";

// Every update is guarded by the status: a late trade never revives an expired order, and
// a late expiry never undoes a fill.
inline constexpr const char* kFill =
    "UPDATE maker_sim_orders SET status = 'filled', traded_at_or_through = ?2, "
    "filled_shares = shares, filled_ts = ?3, fill_exchange_ts = ?4 "
    "WHERE id = ?1 AND status = 'open'";

inline constexpr const char* kPartialFill =
    "UPDATE maker_sim_orders SET traded_at_or_through = ?2, filled_shares = ?3 "
    "WHERE id = ?1 AND status = 'open'";

inline constexpr const char* kExpire =
    "UPDATE maker_sim_orders SET status = 'expired' WHERE status = 'open' AND expires_ts <= ?1";

// Events holding filled maker quotes that have no settlements row yet.
inline constexpr const char* kUnsettledFilledSlugs =
    "SELECT DISTINCT event_slug FROM maker_sim_orders WHERE status = 'filled' "
    "AND event_slug NOT IN (SELECT event_slug FROM settlements)";
inline constexpr const char* kCountByStatus =
    "SELECT status, COUNT(*) FROM maker_sim_orders GROUP BY status";

}  // namespace korrin::store::detail::maker_sql
