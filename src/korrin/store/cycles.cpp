// Funnel counts of paper cycles and the record of resolved events.

#include <limits>

#include "korrin/store.h"
#include "korrin/store/connection.h"

namespace korrin::store {
namespace {

// The order of the columns is the order of the arguments to run() in insert_paper_cycle(): ts is
// ?1 and the eight counts follow. Swapping two counts in only one place would still run and store
// them under the wrong names.
constexpr const char* kInsertCycle =
    "INSERT INTO paper_cycles (ts, candidate_count, priority_candidate_count, event_cap_skipped, "
    "fee_lookup_failed, fee_gate_skipped, exposure_cap_skipped, duplicate_skipped, new_orders) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// Latest means the highest id, not the highest ts, so a clock set back between cycles does not
// change which row is returned.
constexpr const char* kLatestCycle =
    "SELECT ts, candidate_count, priority_candidate_count, event_cap_skipped, fee_lookup_failed, "
    "fee_gate_skipped, exposure_cap_skipped, duplicate_skipped, new_orders FROM paper_cycles "
    "ORDER BY id DESC LIMIT 1";

// A row that clashes with a uniqueness constraint is dropped without an error and the stored one
// stays as it was.
constexpr const char* kInsertSettlement =
    "INSERT OR IGNORE INTO settlements (event_slug, city, kind, target_date, winning_bucket, "
    "settled_ts) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

constexpr const char* kSettlement =
    "SELECT event_slug, city, kind, target_date, winning_bucket, settled_ts FROM settlements "
    "WHERE event_slug = ?1";

}  // namespace

Result<std::int64_t> Store::insert_paper_cycle(const paper::Funnel& c) {
  const std::uint64_t counts[] = {
      c.candidate_count,  c.priority_candidate_count, c.event_cap_skipped, c.fee_lookup_failed,
      c.fee_gate_skipped, c.exposure_cap_skipped,     c.duplicate_skipped, c.new_orders};
  for (std::uint64_t count : counts) {
    // SQLite integers are signed. A count of 9223372036854775808 would be cast to a negative
    // number, which the unsigned read in latest_paper_cycle() refuses, so it is rejected before
    // anything is written.
    if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(ErrorKind::InvalidInput,
                  "paper cycle count does not fit a signed 64-bit integer");
    }
  }
  // The cast also picks the binding: bind_one() has no unsigned overload, and a plain
  // std::uint64_t would be ambiguous between the integer, double and bool ones.
  const auto i = [](std::uint64_t count) { return static_cast<std::int64_t>(count); };
  auto st = conn->cached(kInsertCycle);
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->run(Store::now(), i(c.candidate_count), i(c.priority_candidate_count),
                       i(c.event_cap_skipped), i(c.fee_lookup_failed), i(c.fee_gate_skipped),
                       i(c.exposure_cap_skipped), i(c.duplicate_skipped), i(c.new_orders));
      !r) {
    return tl::unexpected(r.error());
  }
  // SQLite keeps this id per connection, so it must be read before another insert runs on conn.
  return conn->last_insert_rowid();
}

Result<std::optional<paper::CycleRow>> Store::latest_paper_cycle() {
  auto st = conn->cached(kLatestCycle);
  if (!st) return tl::unexpected(st.error());
  paper::CycleRow row;
  paper::Funnel& c = row.funnel;
  auto found = st->one(row.ts, c.candidate_count, c.priority_candidate_count, c.event_cap_skipped,
                       c.fee_lookup_failed, c.fee_gate_skipped, c.exposure_cap_skipped,
                       c.duplicate_skipped, c.new_orders);
  if (!found) return tl::unexpected(found.error());
  // An empty table is a success without a value, while a column that does not fit has already
  // returned as an error above.
  if (!*found) return std::optional<paper::CycleRow>();
  return std::optional<paper::CycleRow>(std::move(row));
}

Result<bool> Store::insert_settlement(const NewSettlement& s) {
  auto st = conn->cached(kInsertSettlement);
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->run(s.event_slug, s.city, s.kind, s.target_date, s.winning_bucket, Store::now());
      !r) {
    return tl::unexpected(r.error());
  }
  // An ignored insert changes 0 rows, so false means that nothing was stored, not that the call
  // failed.
  return conn->changes() > 0;
}

Result<std::optional<Settlement>> Store::settlement(std::string_view event_slug) {
  auto st = conn->cached(kSettlement);
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->bind(event_slug); !r) return tl::unexpected(r.error());
  Settlement s;
  auto found = st->one(s.event_slug, s.city, s.kind, s.target_date, s.winning_bucket, s.settled_ts);
  if (!found) return tl::unexpected(found.error());
  if (!*found) return std::optional<Settlement>();
  return std::optional<Settlement>(std::move(s));
}

}  // namespace korrin::store
