// What forecast verification reads: settled events, the snapshots of their buckets and the
// observed extremes of their days. Every statement only reads.

#include "korrin/store.h"
#include "korrin/store/connection.h"

namespace korrin::store {
namespace {

// Both bounds are inclusive and compare as text, which for YYYY-MM-DD is also date order. The
// columns stand in the order in which settlements_between reads them, so a change to one needs the
// same change in the other.
constexpr const char* kSettlementsBetween =
    "SELECT event_slug, city, kind, target_date, winning_bucket, settled_ts FROM settlements "
    "WHERE target_date >= ?1 AND target_date <= ?2 ORDER BY event_slug";

// Scans the table in the order written: a scan reads its pages in order where a walk of an
// index fetches each row from somewhere else (about three times slower).
constexpr const char* kSnapshots =
    "SELECT event_slug, bucket, ts, best_bid, best_ask, model_prob, model_prob_corr, "
    "model_prob_family, model_prob_family_corr, forecast_batch_id "
    "FROM snapshots NOT INDEXED ORDER BY id";

// One observation per lead is stored; they share the day's observed extreme.
constexpr const char* kObservedExtremes =
    "SELECT station, kind, target_date, actual FROM calibration_observations "
    "WHERE target_date >= ?1 AND target_date <= ?2 "
    "GROUP BY station, kind, target_date ORDER BY station, kind, target_date";

// Joins four parts with ';' into one text that moves when rows are added or a newest timestamp
// advances. The COALESCE calls matter because in SQL NULL joined to anything is NULL, so one empty
// table would wipe out the whole text. With all four tables empty it reads "0/0;0/;;".
constexpr const char* kVerificationVersion =
    "SELECT (SELECT COALESCE(MAX(id), 0) || '/' || COUNT(*) FROM settlements) || ';' || "
    "(SELECT COUNT(*) || '/' || COALESCE(MAX(verified_ts), '') FROM calibration_observations) "
    "|| ';' || (SELECT COALESCE(MAX(updated_ts), '') FROM station_lead_bias) || ';' || "
    "(SELECT COALESCE(MAX(updated_ts), '') FROM station_bias)";

}  // namespace

// The statement has no outer FROM and so yields exactly one row whatever the tables hold; only an
// error needs handling here.
Result<std::string> Store::verification_version() {
  auto st = conn->cached(kVerificationVersion);
  if (!st) return tl::unexpected(st.error());
  std::string version;
  auto found = st->one(version);
  if (!found) return tl::unexpected(found.error());
  return version;
}

// A range without settlements, or with from_date after to_date, gives an empty vector and no
// error. An error midway drops the rows gathered so far.
Result<std::vector<Settlement>> Store::settlements_between(std::string_view from_date,
                                                           std::string_view to_date) {
  auto st = conn->cached(kSettlementsBetween);
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->bind(from_date, to_date); !r) return tl::unexpected(r.error());
  std::vector<Settlement> out;
  while (true) {
    auto more = st->step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) return out;
    Settlement s;
    if (auto r =
            st->read(s.event_slug, s.city, s.kind, s.target_date, s.winning_bucket, s.settled_ts);
        !r) {
      return tl::unexpected(r.error());
    }
    out.push_back(std::move(s));
  }
}

// Hands rows to visit as the scan reaches them, in ascending id, without gathering them. An error
// can therefore come after visit has already seen some rows, and the caller must then discard what
// it built from them.
Result<void> Store::each_snapshot(const std::function<void(const VerifySnapshot&)>& visit) {
  auto st = conn->cached(kSnapshots);
  if (!st) return tl::unexpected(st.error());
  // One object serves the whole scan and each row overwrites it, so visit must copy whatever it
  // keeps beyond its call.
  VerifySnapshot s;
  while (true) {
    auto more = st->step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) return {};
    if (auto r = st->read(s.event_slug, s.bucket, s.ts, s.best_bid, s.best_ask, s.model_prob,
                          s.model_prob_corr, s.model_prob_family, s.model_prob_family_corr,
                          s.forecast_batch_id);
        !r) {
      return tl::unexpected(r.error());
    }
    visit(s);
  }
}

Result<std::vector<ObservedExtreme>> Store::observed_extremes(std::string_view from_date,
                                                              std::string_view to_date) {
  auto st = conn->cached(kObservedExtremes);
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->bind(from_date, to_date); !r) return tl::unexpected(r.error());
  std::vector<ObservedExtreme> out;
  while (true) {
    auto more = st->step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) return out;
    ObservedExtreme o;
    // Parsed before the next step, since SQLite keeps a column's text only until the statement
    // moves on.
    std::string_view kind;
    if (auto r = st->read(o.station, kind, o.target_date, o.actual); !r)
      return tl::unexpected(r.error());
    const auto parsed = gamma::parse_kind(kind);
    // A kind that does not parse drops its row and the scan goes on, so the result can hold fewer
    // entries than the statement has groups.
    if (!parsed) continue;
    o.kind = *parsed;
    out.push_back(std::move(o));
  }
}

}  // namespace korrin::store
