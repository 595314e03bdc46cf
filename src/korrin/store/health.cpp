// How the outside sources fared: one row per source with its last success and last failure.

#include "korrin/store.h"
#include "korrin/store/connection.h"

namespace korrin::store {
namespace {

// Text timestamps of one format order as their instants, so the later one is the larger.
constexpr const char* kRecordStatus =
    "INSERT INTO source_health (source, last_success_ts, last_failure_ts, last_failure_reason) "
    "VALUES (?1, ?2, ?3, CASE WHEN ?3 IS NULL THEN '' ELSE ?4 END) "
    "ON CONFLICT(source) DO UPDATE SET "
    "last_success_ts = CASE WHEN excluded.last_success_ts IS NOT NULL AND "
    "(last_success_ts IS NULL OR excluded.last_success_ts > last_success_ts) "
    "THEN excluded.last_success_ts ELSE last_success_ts END, "
    "last_failure_reason = CASE WHEN excluded.last_failure_ts IS NOT NULL AND "
    "(last_failure_ts IS NULL OR excluded.last_failure_ts >= last_failure_ts) "
    "THEN excluded.last_failure_reason ELSE last_failure_reason END, "
    "last_failure_ts = CASE WHEN excluded.last_failure_ts IS NOT NULL AND "
    "(last_failure_ts IS NULL OR excluded.last_failure_ts > last_failure_ts) "
    "THEN excluded.last_failure_ts ELSE last_failure_ts END";

// The count is 1 when the table exists and 0 when it does not. source_statuses asks this first
// because SQLite refuses to prepare a SELECT on a missing table, which would turn "nothing
// recorded" into an error.
constexpr const char* kHasTable =
    "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = 'source_health'";

constexpr const char* kStatuses =
    "SELECT source, last_success_ts, last_failure_ts, last_failure_reason FROM source_health "
    "ORDER BY source";

}  // namespace

// Applies the whole batch in one transaction. The first failing statement returns before commit is
// reached, and an empty batch opens no transaction at all.
Result<void> Store::record_source_statuses(const std::vector<SourceStatus>& statuses) {
  if (statuses.empty()) return {};
  auto guard = detail::TransactionGuard::begin(*conn, /*immediate=*/true);
  if (!guard) return tl::unexpected(guard.error());
  // A source listed twice is merged row by row, so the order within the batch decides only ties.
  // With a failure stored at 10:00, a report of 09:00 changes nothing, while another of 10:00
  // replaces the reason and keeps the time. SQLite evaluates every SET expression against the old
  // row, so the reason is still judged by the previous failure time.
  for (const SourceStatus& status : statuses) {
    auto st = conn->cached(kRecordStatus);
    if (!st) return tl::unexpected(st.error());
    if (auto r = st->run(status.source, status.last_success_ts, status.last_failure_ts,
                         status.last_failure_reason);
        !r) {
      return r;
    }
  }
  return guard->commit();
}

// A ledger without the table yields an empty list rather than an error.
Result<std::vector<SourceStatus>> Store::source_statuses() {
  auto has = conn->cached(kHasTable);
  if (!has) return tl::unexpected(has.error());
  std::int64_t tables = 0;
  auto counted = has->one(tables);
  if (!counted) return tl::unexpected(counted.error());
  if (tables == 0) return std::vector<SourceStatus>();
  auto st = conn->cached(kStatuses);
  if (!st) return tl::unexpected(st.error());
  return st->collect<SourceStatus>([](const detail::Statement& s, SourceStatus& row) {
    return s.row(row.source, row.last_success_ts, row.last_failure_ts, row.last_failure_reason);
  });
}

}  // namespace korrin::store
