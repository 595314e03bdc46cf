// Station biases: verified forecast errors per station, kind, lead and day, the per-lead
// calibrations computed from them, the older station-level biases, and the map of recent
// calibrations that corrects the forecast members at scan time.

#include <algorithm>
#include <limits>

#include "korrin/store.h"
#include "korrin/store/connection.h"
#include "korrin/store/time.h"

namespace korrin::store {
namespace {

// One row per (station, kind): on conflict, `excluded` names the values that could not be
// inserted, so a second write replaces the figures and the timestamp instead of adding a row.
constexpr const char* kUpsertStationBias =
    "INSERT INTO station_bias (station, kind, bias, mae, n, updated_ts) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
    "ON CONFLICT (station, kind) DO UPDATE SET bias = excluded.bias, mae = excluded.mae, "
    "n = excluded.n, updated_ts = excluded.updated_ts";

// The error is computed in SQL as forecast minus actual, so a positive error means the forecast
// was too high: 71.5 forecast against 70.0 observed stores 1.5. Because ?5 and ?7 are reused
// there, the caller binds eight values for nine columns. Verifying the same day again overwrites
// that day's row.
constexpr const char* kUpsertObservation =
    "INSERT INTO calibration_observations (station, kind, lead_days, target_date, forecast, "
    "model_spread, actual, error, verified_ts) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?5 - ?7, ?8) "
    "ON CONFLICT (station, kind, lead_days, target_date) DO UPDATE SET "
    "forecast = excluded.forecast, model_spread = excluded.model_spread, "
    "actual = excluded.actual, error = excluded.error, verified_ts = excluded.verified_ts";

constexpr const char* kUpsertLeadBias =
    "INSERT INTO station_lead_bias (station, kind, lead_days, bias, raw_mae, validation_raw_mae, "
    "corrected_mae, residual_sd, n, validation_n, updated_ts) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
    "ON CONFLICT (station, kind, lead_days) DO UPDATE SET bias = excluded.bias, "
    "raw_mae = excluded.raw_mae, validation_raw_mae = excluded.validation_raw_mae, "
    "corrected_mae = excluded.corrected_mae, residual_sd = excluded.residual_sd, "
    "n = excluded.n, validation_n = excluded.validation_n, updated_ts = excluded.updated_ts";

// The cutoff is bound as text, so this filter relies on stored timestamps sorting as text in time
// order. Row order does not matter, since the rows go into a map.
constexpr const char* kRecentLeadBiases =
    "SELECT station, kind, lead_days, bias FROM station_lead_bias WHERE updated_ts >= ?1";

constexpr const char* kRecentStationBiases =
    "SELECT station, kind, bias FROM station_bias WHERE updated_ts >= ?1";

// Served by the primary key in descending target-date order: no sort, at most the limit read.
constexpr const char* kErrors =
    "SELECT target_date, error FROM calibration_observations "
    "WHERE station = ?1 AND kind = ?2 AND lead_days = ?3 ORDER BY target_date DESC LIMIT ?4";

// The timestamp text of the current time minus `days` whole days, saturated at the ends of
// the clock's range.
std::string cutoff_days(std::int64_t days) {
  constexpr std::int64_t kMinutesPerDay = 24 * 60;
  std::int64_t minutes = 0;
  // The product overflows once days exceeds 6405119470038038. The multiplier is positive, so the
  // sign of days alone tells which end was passed.
  if (__builtin_mul_overflow(days, kMinutesPerDay, &minutes)) {
    minutes = days < 0 ? std::numeric_limits<std::int64_t>::min()
                       : std::numeric_limits<std::int64_t>::max();
  }
  return detail::cutoff_minutes(minutes);
}

}  // namespace

Result<void> Store::upsert_station_bias(const StationBias& b) {
  auto st = conn->cached(kUpsertStationBias);
  if (!st) return tl::unexpected(st.error());
  // The values follow ?1 to ?6 in order. The timestamp is the moment of writing, and
  // load_bias_calibrations judges a row's age by it.
  return st->run(b.station, b.kind, b.bias, b.mae, b.n, Store::now());
}

Result<void> Store::upsert_calibration_observation(const CalibrationObservation& o) {
  auto st = conn->cached(kUpsertObservation);
  if (!st) return tl::unexpected(st.error());
  // The error is not passed: the SQL derives it, which keeps it consistent with the forecast and
  // actual stored beside it.
  return st->run(o.station, o.kind, o.lead_days, o.target_date, o.forecast, o.model_spread,
                 o.actual, Store::now());
}

Result<void> Store::upsert_station_lead_bias(const StationLeadBias& c) {
  auto st = conn->cached(kUpsertLeadBias);
  if (!st) return tl::unexpected(st.error());
  return st->run(c.station, c.kind, c.lead_days, c.bias, c.raw_mae, c.validation_raw_mae,
                 c.corrected_mae, c.residual_sd, c.n, c.validation_n, Store::now());
}

// Two passes fill one map: per-lead rows first, then station-level rows as a fallback for lead 0
// only. With per-lead biases 0.8 for lead 1 and a station bias of 1.5, the map holds 1.5 for lead
// 0, 0.8 for lead 1 and nothing for lead 2. A row older than the cutoff is left out, and any
// database error abandons the load, so no partial map is returned.
Result<BiasCalibrations> Store::load_bias_calibrations(std::int64_t max_age_days) {
  const std::string cutoff = cutoff_days(max_age_days);
  BiasCalibrations out;
  {
    // The inner scope ends this statement's use, and so its read, before the second query starts.
    auto st = conn->cached(kRecentLeadBiases);
    if (!st) return tl::unexpected(st.error());
    if (auto r = st->bind(cutoff); !r) return tl::unexpected(r.error());
    while (true) {
      auto more = st->step();
      if (!more) return tl::unexpected(more.error());
      if (!*more) break;
      CalibrationKey key;
      double bias = 0.0;
      if (auto r = st->read(std::get<0>(key), std::get<1>(key), std::get<2>(key), bias); !r) {
        return tl::unexpected(r.error());
      }
      out.insert_or_assign(std::move(key), BiasCalibration{bias});
    }
  }
  auto st = conn->cached(kRecentStationBiases);
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->bind(cutoff); !r) return tl::unexpected(r.error());
  while (true) {
    auto more = st->step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) break;
    // The lead element is not read from the row: it keeps the zero given by default construction,
    // which files the station bias under lead 0.
    CalibrationKey key;
    double bias = 0.0;
    if (auto r = st->read(std::get<0>(key), std::get<1>(key), bias); !r) {
      return tl::unexpected(r.error());
    }
    // An exact calibration for lead 0 keeps its place.
    out.try_emplace(std::move(key), BiasCalibration{bias});
  }
  return out;
}

// Returns the newest errors, oldest first. With a limit of 3 and days 1 to 5 stored, the query
// yields 5, 4, 3 and the result is 3, 4, 5. The limit counts rows, not calendar days, so gaps in
// the record make it reach further back. A station without observations gives an empty vector, not
// an error.
Result<std::vector<std::pair<std::string, double>>> Store::calibration_errors(
    std::string_view station, gamma::ExtremeKind kind, std::int64_t lead_days) {
  auto st = conn->cached(kErrors);
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->bind(station, kind, lead_days, kCalibrationErrorDays); !r) {
    return tl::unexpected(r.error());
  }
  std::vector<std::pair<std::string, double>> out;
  while (true) {
    auto more = st->step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) break;
    std::pair<std::string, double> day;
    if (auto r = st->read(day.first, day.second); !r) return tl::unexpected(r.error());
    out.push_back(std::move(day));
  }
  // Sorting ascending in SQL would make the limit keep the oldest days, so the order is turned
  // round only here.
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace korrin::store
