// What the calibrate job reads of the stored forecasts: batch headers over a range of target
// dates, and the ensembles of one batch.

#include <set>

#include "korrin/store.h"
#include "korrin/store/connection.h"
#include "korrin/store/members.h"

namespace korrin::store {
namespace {

// Both ends of the date range are included. Within one station, kind and target date the newest
// batch comes first, and the higher id wins when timestamps are equal.
constexpr const char* kBatchHeaders =
    "SELECT id, ts, station, target_date, kind FROM forecast_batches "
    "WHERE target_date >= ?1 AND target_date <= ?2 "
    "ORDER BY station, kind, target_date, ts DESC, id DESC";

// The descending id puts a model's latest row first, which the duplicate check in
// forecast_batch_ensembles depends on.
constexpr const char* kBatchEnsembles =
    "SELECT model, members_json FROM forecasts WHERE forecast_batch_id = ?1 ORDER BY id DESC";

}  // namespace

Result<std::vector<Store::ForecastBatchHeader>> Store::forecast_batch_headers(
    std::string_view from_date, std::string_view to_date) {
  auto st = conn->cached(kBatchHeaders);
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->bind(from_date, to_date); !r) return tl::unexpected(r.error());
  std::vector<ForecastBatchHeader> out;
  while (true) {
    auto more = st->step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) return out;
    ForecastBatchHeader h;
    std::string ts;
    // Read as text because reading straight into an ExtremeKind would fail on an unknown name,
    // where this loop wants to skip the row. The view points into SQLite's memory and must be
    // parsed before the next step.
    std::string_view kind;
    if (auto r = st->read(h.id, ts, h.station, h.target_date, kind); !r)
      return tl::unexpected(r.error());
    // A batch of a kind this system does not forecast verifies nothing.
    const auto parsed = gamma::parse_kind(kind);
    if (!parsed) continue;
    h.kind = *parsed;
    const auto fetched = parse_timestamp(ts);
    // Unlike an unknown kind, an unreadable timestamp fails the whole call.
    if (!fetched) return fail(ErrorKind::InvalidInput, "invalid forecast timestamp " + ts);
    h.fetched_at = *fetched;
    out.push_back(std::move(h));
  }
}

Result<std::vector<openmeteo::ModelEnsemble>> Store::forecast_batch_ensembles(
    std::int64_t batch_id) {
  auto st = conn->cached(kBatchEnsembles);
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->bind(batch_id); !r) return tl::unexpected(r.error());
  std::vector<openmeteo::ModelEnsemble> out;
  std::set<std::string, std::less<>> seen;
  while (true) {
    auto more = st->step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) return out;
    std::string model, members_json;
    if (auto r = st->read(model, members_json); !r) return tl::unexpected(r.error());
    // Rows 9 (A), 8 (B) and 7 (A) yield A from row 9 and B from row 8. The check comes before
    // parsing, so bad JSON in a superseded row does no harm.
    if (seen.contains(model)) continue;
    auto members = detail::parse_members(members_json);
    if (!members) return fail(ErrorKind::InvalidInput, "invalid forecast members for " + model);
    // The name must be copied into the set before the next line moves it away.
    seen.insert(model);
    out.push_back({std::move(model), std::move(*members)});
  }
}

}  // namespace korrin::store
