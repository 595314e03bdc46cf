// What explaining one order reads back: the order as written, the cycle it was booked in, that
// cycle's snapshots, its forecast batch, the calibrations of its station and the paper orders
// booked up to then. Every statement only reads.

#include "korrin/store.h"
#include "korrin/store/connection.h"
#include "korrin/store/sql_text.h"

namespace korrin::store {
namespace {

// The columns of OrderRecord in its order; each ledger puts NULL where it has no column.
constexpr const char* kOrderRecord[] = {
    "SELECT id, ts, '', 0, event_slug, market_id, city, kind, target_date, bucket, side, price, "
    "shares, usd, model_prob, model_prob_corr, model_prob_family, model_prob_family_corr, "
    "forecast_batch_id, market_prob, edge, net_edge, fee_rate, fee_exponent, entry_fee, exit_fee, "
    "NULL, exit_price, NULL, NULL, status, pnl FROM paper_orders WHERE id = ?1",
    "SELECT id, ts, policy, 0, event_slug, market_id, city, kind, target_date, bucket, side, "
    "price, shares, usd, model_prob, model_prob_corr, NULL, NULL, NULL, market_prob, edge, "
    "net_edge, fee_rate, fee_exponent, entry_fee, exit_fee, signal_value, exit_price, "
    "exit_reason, closed_ts, status, pnl FROM shadow_orders WHERE id = ?1",
    "SELECT id, ts, experiment, cycle_no, event_slug, market_id, city, kind, target_date, bucket, "
    "side, price, shares, usd, model_prob, model_prob_corr, NULL, NULL, NULL, market_prob, edge, "
    "net_edge, fee_rate, fee_exponent, entry_fee, exit_fee, signal_value, exit_price, "
    "exit_reason, closed_ts, status, pnl FROM experiment_orders WHERE id = ?1",
};

// maker_order_record reads these seventeen columns by position, so a column added or moved here
// must change there as well.
constexpr const char* kMakerOrderRecord =
    "SELECT id, source_snapshot_id, created_ts, expires_ts, event_slug, market_id, token_id, "
    "side, price, shares, queue_ahead, traded_at_or_through, status, filled_ts, "
    "fill_exchange_ts, policy, filled_shares FROM maker_sim_orders WHERE id = ?1";

// Indexed by the numeric value of Ledger, in the same order as kOrderRecord: paper, shadow,
// experiment. There is no entry for Ledger::Maker, so order_ids_since turns it away before
// indexing.
constexpr const char* kOrderIdsSince[] = {
    "SELECT id FROM paper_orders WHERE ts >= ?1 ORDER BY id",
    "SELECT id FROM shadow_orders WHERE ts >= ?1 ORDER BY id",
    "SELECT id FROM experiment_orders WHERE ts >= ?1 ORDER BY id",
};

// Maker quotes carry created_ts instead of ts, which is one reason they stand outside the array
// above.
constexpr const char* kMakerOrderIdsSince =
    "SELECT id FROM maker_sim_orders WHERE created_ts >= ?1 ORDER BY id";

// One column list for both snapshot queries, because read_snapshot reads it by position. The space
// at the end keeps the table name apart from the WHERE that is joined on.
constexpr char kSnapshotColumns[] =
    "SELECT id, ts, event_slug, city, kind, target_date, bucket, market_id, best_bid, best_ask, "
    "best_bid_size, best_ask_size, reference_bid, reference_ask, quote_source, model_prob, "
    "model_prob_corr, model_prob_family, model_prob_family_corr, forecast_batch_id, edge, "
    "signal_side, signal_price, signal_usd FROM snapshots ";

constexpr auto kSnapshotRecord = detail::sql_join(kSnapshotColumns, "WHERE id = ?1");
// Runs on idx_snapshots_maker (ts first): a cycle is a short slice of a long table.
constexpr auto kSnapshotRecords =
    detail::sql_join(kSnapshotColumns, "WHERE ts > ?1 AND ts <= ?2 ORDER BY id");

// Shared by the three lookups below, so paper_cycle_near can read whichever one ran with the same
// list of fields.
constexpr char kCycleColumns[] =
    "SELECT id, ts, candidate_count, priority_candidate_count, event_cap_skipped, "
    "fee_lookup_failed, fee_gate_skipped, exposure_cap_skipped, duplicate_skipped, new_orders "
    "FROM paper_cycles ";

// Times are compared as text, so the bound value must be in the stored format. Among cycles with
// the same time the lowest id wins here, and the highest in the two backward lookups, which is the
// nearest one in each direction.
constexpr auto kCycleAtOrAfter =
    detail::sql_join(kCycleColumns, "WHERE ts >= ?1 ORDER BY ts, id LIMIT 1");
constexpr auto kCycleAtOrBefore =
    detail::sql_join(kCycleColumns, "WHERE ts <= ?1 ORDER BY ts DESC, id DESC LIMIT 1");
// The strict comparison skips a cycle stamped exactly at the given time, so passing a cycle's own
// time finds the one before it.
constexpr auto kCycleBefore =
    detail::sql_join(kCycleColumns, "WHERE ts < ?1 ORDER BY ts DESC, id DESC LIMIT 1");

// With cycles at 10:00, 10:05 and 10:10, asking for 10:05 gives 10:05, 10:05 and 10:00 for
// AtOrAfter, AtOrBefore and Before. Asking for 10:07 gives 10:10, 10:05 and 10:05.
std::string_view cycle_near_sql(CycleSide side) {
  switch (side) {
    case CycleSide::AtOrAfter:
      return kCycleAtOrAfter;
    case CycleSide::AtOrBefore:
      return kCycleAtOrBefore;
    case CycleSide::Before:
      return kCycleBefore;
  }
  // Reached for a value outside the three enumerators, since the switch has no default. It falls
  // back to the forward lookup.
  return kCycleAtOrAfter;
}

constexpr const char* kBatchHeader =
    "SELECT id, ts, station, target_date, kind FROM forecast_batches WHERE id = ?1";

// The LEFT JOIN keeps orders whose event has no settlement, with settled_ts NULL; an inner join
// would drop them. The time limit applies to the booking alone: status and settled_ts are as they
// stand now, so an order booked before the limit may show a settlement that came after it.
constexpr const char* kPaperOrdersUntil =
    "SELECT p.id, p.ts, p.event_slug, p.market_id, p.side, p.usd, p.entry_fee, p.status, "
    "s.settled_ts FROM paper_orders p LEFT JOIN settlements s ON s.event_slug = p.event_slug "
    "WHERE p.ts <= ?1 ORDER BY p.id";

// The second half adds the station's bias without a lead, marked by a NULL lead_days. SQLite sorts
// NULL first, so that row comes ahead of the others: with leads 1 and 2 the result is NULL, 1, 2.
constexpr const char* kBiasRecords =
    "SELECT lead_days, bias, updated_ts FROM station_lead_bias WHERE station = ?1 AND kind = ?2 "
    "UNION ALL SELECT NULL, bias, updated_ts FROM station_bias WHERE station = ?1 AND kind = ?2 "
    "ORDER BY 1";

// Shared by the single lookup and the range query, so both treat a row alike. On false the record
// may be partly filled and must not be used.
bool read_snapshot(const detail::Statement& st, SnapshotRecord& r) {
  Snapshot& s = r.snapshot;
  std::optional<std::string> market_id;  // NULL in rows written before the column
  if (!st.row(r.id, r.ts, s.event_slug, s.city, s.kind, s.target_date, s.bucket, market_id,
              s.best_bid, s.best_ask, s.best_bid_size, s.best_ask_size, s.reference_bid,
              s.reference_ask, s.quote_source, s.model_prob, s.model_prob_corr, s.model_prob_family,
              s.model_prob_family_corr, s.forecast_batch_id, s.edge, s.signal_side, s.signal_price,
              s.signal_usd)) {
    return false;
  }
  // From here on, a NULL market_id and a stored empty one look the same to the caller.
  s.market_id = market_id.value_or("");
  return true;
}

// Returns the ids in the order of the query, which is by id and not by time. No match gives an
// empty list. An error partway through drops the ids gathered so far, so a caller doesn't mistake
// a partial list for a full one.
Result<std::vector<std::int64_t>> ids_since(detail::Connection& conn, const char* sql,
                                            std::string_view since_ts) {
  auto st = conn.cached(sql);
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->bind(since_ts); !r) return tl::unexpected(r.error());
  std::vector<std::int64_t> ids;
  for (;;) {
    auto more = st->step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) return ids;
    std::int64_t id = 0;
    if (!st->row(id)) return fail(ErrorKind::InvalidInput, "unreadable order id");
    ids.push_back(id);
  }
}

}  // namespace

Result<std::optional<OrderRecord>> Store::order_record(Ledger ledger, std::int64_t id) {
  // Has to come before the array is indexed, as kOrderRecord holds three queries and none for
  // maker quotes.
  if (ledger == Ledger::Maker)
    return tl::unexpected(Error::invalid_input("maker quotes are read by maker_order_record"));
  auto st = conn->cached(kOrderRecord[static_cast<int>(ledger)]);
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->bind(id); !r) return tl::unexpected(r.error());
  OrderRecord o;
  // The queries don't return the ledger, so it is taken from the argument.
  o.ledger = ledger;
  // Fields are filled by position from whichever of the three queries ran, so all of them must
  // keep these 32 columns in step. Fields that a ledger may lack need a type that takes NULL:
  // signal_value, exit_reason and closed_ts are NULL for paper orders, the family probabilities
  // and forecast_batch_id for the other two.
  auto found = st->one(o.id, o.ts, o.strategy, o.cycle_no, o.event_slug, o.market_id, o.city,
                       o.kind, o.target_date, o.bucket, o.side, o.price, o.shares, o.usd,
                       o.model_prob, o.model_prob_corr, o.model_prob_family,
                       o.model_prob_family_corr, o.forecast_batch_id, o.market_prob, o.edge,
                       o.net_edge, o.fee_rate, o.fee_exponent, o.entry_fee, o.exit_fee,
                       o.signal_value, o.exit_price, o.exit_reason, o.closed_ts, o.status, o.pnl);
  if (!found) return tl::unexpected(found.error());
  // An unknown id is a success with an empty optional, which lets the caller tell it from a failed
  // read.
  if (!*found) return std::optional<OrderRecord>();
  return std::optional<OrderRecord>(std::move(o));
}

Result<std::optional<MakerOrderRecord>> Store::maker_order_record(std::int64_t id) {
  auto st = conn->cached(kMakerOrderRecord);
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->bind(id); !r) return tl::unexpected(r.error());
  MakerOrderRecord o;
  auto found =
      st->one(o.id, o.source_snapshot_id, o.created_ts, o.expires_ts, o.event_slug, o.market_id,
              o.token_id, o.side, o.price, o.shares, o.queue_ahead, o.traded_at_or_through,
              o.status, o.filled_ts, o.fill_exchange_ts, o.policy, o.filled_shares);
  if (!found) return tl::unexpected(found.error());
  if (!*found) return std::optional<MakerOrderRecord>();
  return std::optional<MakerOrderRecord>(std::move(o));
}

Result<std::vector<std::int64_t>> Store::order_ids_since(Ledger ledger, std::string_view since_ts) {
  if (ledger == Ledger::Maker)
    return tl::unexpected(Error::invalid_input("maker quotes are listed by maker_order_ids_since"));
  // The comparison includes since_ts itself, so an order stamped exactly then is listed.
  return ids_since(*conn, kOrderIdsSince[static_cast<int>(ledger)], since_ts);
}

Result<std::vector<std::int64_t>> Store::maker_order_ids_since(std::string_view since_ts) {
  return ids_since(*conn, kMakerOrderIdsSince, since_ts);
}

Result<std::optional<SnapshotRecord>> Store::snapshot_record(std::int64_t id) {
  auto st = conn->cached(kSnapshotRecord);
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->bind(id); !r) return tl::unexpected(r.error());
  // Steps by hand so that the row goes through read_snapshot, which also handles the NULL
  // market_id. The id is the filter, so a single step is enough.
  auto more = st->step();
  if (!more) return tl::unexpected(more.error());
  if (!*more) return std::optional<SnapshotRecord>();
  SnapshotRecord r;
  if (!read_snapshot(*st, r)) {
    return fail(ErrorKind::InvalidInput, "unreadable snapshot row " + std::to_string(id));
  }
  return std::optional<SnapshotRecord>(std::move(r));
}

// The window leaves out after_ts and includes until_ts, so back-to-back windows share no snapshot.
// For cycles at 10:00 and 10:05, the second window takes a snapshot stamped 10:05 and not one
// stamped 10:00. Without after_ts it reaches back to the first snapshot.
Result<std::vector<SnapshotRecord>> Store::snapshot_records(
    const std::optional<std::string>& after_ts, std::string_view until_ts) {
  auto st = conn->cached(kSnapshotRecords);
  if (!st) return tl::unexpected(st.error());
  // Every stored time sorts after the empty text.
  if (auto r = st->bind(std::string_view(after_ts ? *after_ts : std::string()), until_ts); !r) {
    return tl::unexpected(r.error());
  }
  return st->collect<SnapshotRecord>(read_snapshot);
}

Result<std::optional<PaperCycleRecord>> Store::paper_cycle_near(std::string_view ts,
                                                                CycleSide side) {
  auto st = conn->cached(cycle_near_sql(side));
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->bind(ts); !r) return tl::unexpected(r.error());
  PaperCycleRecord c;
  // The counters land directly in the funnel nested inside the record, in the order of
  // kCycleColumns.
  paper::Funnel& s = c.row.funnel;
  auto found = st->one(c.id, c.row.ts, s.candidate_count, s.priority_candidate_count,
                       s.event_cap_skipped, s.fee_lookup_failed, s.fee_gate_skipped,
                       s.exposure_cap_skipped, s.duplicate_skipped, s.new_orders);
  if (!found) return tl::unexpected(found.error());
  if (!*found) return std::optional<PaperCycleRecord>();
  return std::optional<PaperCycleRecord>(std::move(c));
}

Result<std::optional<Store::ForecastBatchHeader>> Store::forecast_batch_header(std::int64_t id) {
  auto st = conn->cached(kBatchHeader);
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->bind(id); !r) return tl::unexpected(r.error());
  ForecastBatchHeader h;
  std::string ts;
  auto found = st->one(h.id, ts, h.station, h.target_date, h.kind);
  if (!found) return tl::unexpected(found.error());
  if (!*found) return std::optional<ForecastBatchHeader>();
  // The time is read as text and parsed afterwards, so a malformed value becomes an error naming
  // it instead of a header with a default time.
  const auto fetched = parse_timestamp(ts);
  if (!fetched) return fail(ErrorKind::InvalidInput, "invalid forecast timestamp " + ts);
  h.fetched_at = *fetched;
  return std::optional<ForecastBatchHeader>(std::move(h));
}

Result<std::vector<PaperOrderMark>> Store::paper_orders_until(std::string_view until_ts) {
  auto st = conn->cached(kPaperOrdersUntil);
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->bind(until_ts); !r) return tl::unexpected(r.error());
  // Reads by position, matching the select list of kPaperOrdersUntil. m.settled_ts has to take
  // NULL, for orders whose event isn't settled.
  return st->collect<PaperOrderMark>([](const detail::Statement& s, PaperOrderMark& m) {
    return s.row(m.id, m.ts, m.event_slug, m.market_id, m.side, m.usd, m.entry_fee, m.status,
                 m.settled_ts);
  });
}

// A station with neither kind of bias gives an empty list, not an error. At most, the list opens
// with the entry that has no lead and goes on by rising lead.
Result<std::vector<BiasRecord>> Store::bias_records(std::string_view station,
                                                    gamma::ExtremeKind kind) {
  auto st = conn->cached(kBiasRecords);
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->bind(station, kind); !r) return tl::unexpected(r.error());
  std::vector<BiasRecord> out;
  while (true) {
    auto more = st->step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) return out;
    BiasRecord b;
    // Unlike row in ids_since, read reports its own error, which is passed on as it is.
    // b.lead_days must accept NULL for the entry without a lead.
    if (auto r = st->read(b.lead_days, b.bias, b.updated_ts); !r) return tl::unexpected(r.error());
    out.push_back(std::move(b));
  }
}

}  // namespace korrin::store
