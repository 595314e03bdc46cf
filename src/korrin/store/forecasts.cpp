// Forecast batches, market snapshots and the mid-price history built from them.

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "korrin/store.h"
#include "korrin/store/connection.h"
#include "korrin/store/members.h"
#include "korrin/store/time.h"

namespace korrin::store {
namespace {

constexpr const char* kInsertBatch =
    "INSERT INTO forecast_batches (ts, station, target_date, kind) VALUES (?1, ?2, ?3, ?4)";

constexpr const char* kInsertForecast =
    "INSERT INTO forecasts (ts, station, target_date, kind, model, members_json, "
    "forecast_batch_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

constexpr const char* kBatchRows =
    "SELECT b.id, b.ts, f.model, f.members_json FROM forecast_batches b "
    "JOIN forecasts f ON f.forecast_batch_id = b.id "
    "WHERE b.station = ?1 AND b.target_date = ?2 AND b.kind = ?3 AND b.ts >= ?4 "
    "ORDER BY b.ts DESC, b.id DESC, f.id DESC";

constexpr const char* kLegacyRows =
    "SELECT ts, model, members_json FROM forecasts "
    "WHERE station = ?1 AND target_date = ?2 AND kind = ?3 AND ts >= ?4 "
    "AND forecast_batch_id IS NULL ORDER BY ts DESC, id DESC";

constexpr const char* kInsertSnapshot =
    "INSERT INTO snapshots (ts, event_slug, city, kind, target_date, bucket, market_id, "
    "best_bid, best_ask, best_bid_size, best_ask_size, reference_bid, reference_ask, "
    "quote_source, model_prob, model_prob_corr, model_prob_family, model_prob_family_corr, "
    "forecast_batch_id, edge, signal_side, signal_price, signal_usd) VALUES (?1, ?2, ?3, ?4, ?5, "
    "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23)";

// Read in time order through idx_snapshots_maker (ts first) and grouped per pair in memory,
// which gives each pair's points in (ts, id) order as ordering the whole window by pair
// would. The window is a small recent slice of a large table: ordering it by pair in SQL
// makes the planner either walk idx_snapshots_latest_quote over the whole table (seconds
// on a million snapshots) or sort the window in a temporary file.
constexpr const char* kPriceRows =
    "SELECT id, event_slug, bucket, ts, reference_bid, reference_ask FROM snapshots "
    "WHERE ts >= ?1 AND reference_bid IS NOT NULL AND reference_ask IS NOT NULL "
    "ORDER BY ts, id";

// The rows written after a known one: a short walk of the row ids ("+ts" keeps the planner
// off the time index, which would visit the whole window).
constexpr const char* kPriceRowsAfter =
    "SELECT id, event_slug, bucket, ts, reference_bid, reference_ask FROM snapshots "
    "WHERE id > ?2 AND +ts >= ?1 AND reference_bid IS NOT NULL AND reference_ask IS NOT NULL "
    "ORDER BY id";

using PairView = std::pair<std::string_view, std::string_view>;
struct PairViewHash {
  std::size_t operator()(const PairView& pair) const noexcept {
    const std::size_t first = std::hash<std::string_view>{}(pair.first);
    return first ^ (std::hash<std::string_view>{}(pair.second) + 0x9e3779b97f4a7c15ULL +
                    (first << 6) + (first >> 2));
  }
};

using Members = std::vector<double>;
using ModelSet = std::map<std::string, Members>;

// The members as a JSON array; an error for a value JSON cannot hold (NaN, infinity),
// which would otherwise be written as null and make every later restore fail.
Result<std::string> members_json(const openmeteo::ModelEnsemble& ensemble) {
  for (double member : ensemble.members) {
    if (!std::isfinite(member)) {
      return fail(ErrorKind::InvalidInput, "non-finite forecast member for " + ensemble.model);
    }
  }
  try {
    return nlohmann::json(ensemble.members).dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(ErrorKind::Internal, e.what());
  }
}

bool complete(const ModelSet& set, const std::vector<std::string>& required) {
  for (const std::string& model : required) {
    const auto it = set.find(model);
    if (it == set.end() || it->second.empty()) return false;
  }
  return true;
}

StoredForecastBatch to_batch(std::optional<std::int64_t> id, clock::WallTime fetched_at,
                             ModelSet&& set) {
  StoredForecastBatch batch{id, fetched_at, {}};
  batch.ensembles.reserve(set.size());
  for (auto& [model, members] : set) {
    batch.ensembles.push_back(openmeteo::ModelEnsemble{model, std::move(members)});
  }
  return batch;
}

// Adds the model of a row to `set` unless a newer row of the same model is already there.
Result<void> add_model(ModelSet& set, std::string&& model, const std::string& json) {
  auto members = detail::parse_members(json);
  if (!members) return fail(ErrorKind::InvalidInput, "invalid forecast members for " + model);
  set.try_emplace(std::move(model), std::move(*members));
  return {};
}

Result<clock::WallTime> forecast_time(const std::string& text) {
  if (auto at = parse_timestamp(text)) return *at;
  return fail(ErrorKind::InvalidInput, "invalid forecast timestamp " + text);
}

using Found = Result<std::optional<StoredForecastBatch>>;

// The newest complete batch among the rows of the batch query. `seen_rows` tells whether
// there was any row at all.
Found batch_pass(detail::Statement& st, const std::vector<std::string>& required, bool& seen_rows) {
  std::optional<std::int64_t> current;
  clock::WallTime fetched_at{};
  ModelSet set;
  while (true) {
    auto more = st.step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) break;
    std::int64_t id = 0;
    std::string ts, model, json;
    if (auto r = st.read(id, ts, model, json); !r) return tl::unexpected(r.error());
    seen_rows = true;
    if (current && id != *current) {
      if (complete(set, required)) return to_batch(current, fetched_at, std::move(set));
      set.clear();
    }
    if (!current || id != *current) {
      current = id;
      auto at = forecast_time(ts);
      if (!at) return tl::unexpected(at.error());
      fetched_at = *at;
    }
    if (auto r = add_model(set, std::move(model), json); !r) return tl::unexpected(r.error());
  }
  if (current && complete(set, required)) return to_batch(current, fetched_at, std::move(set));
  return std::nullopt;
}

// The newest complete group of rows written without a batch: rows within 5 whole seconds of
// the group's newest row belong to it.
Found legacy_pass(detail::Statement& st, const std::vector<std::string>& required) {
  std::optional<clock::WallTime> group_time;
  ModelSet set;
  while (true) {
    auto more = st.step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) break;
    std::string ts, model, json;
    if (auto r = st.read(ts, model, json); !r) return tl::unexpected(r.error());
    auto at = forecast_time(ts);
    if (!at) return tl::unexpected(at.error());
    if (group_time) {
      const auto apart =
          std::chrono::duration_cast<std::chrono::seconds>(detail::between(*at, *group_time));
      if (apart.count() > 5) {
        if (complete(set, required)) return to_batch(std::nullopt, *group_time, std::move(set));
        set.clear();
        group_time = *at;
      }
    }
    if (!group_time) group_time = *at;
    if (auto r = add_model(set, std::move(model), json); !r) return tl::unexpected(r.error());
  }
  if (group_time && complete(set, required)) {
    return to_batch(std::nullopt, *group_time, std::move(set));
  }
  return std::nullopt;
}

}  // namespace

Result<std::int64_t> Store::insert_forecast_batch(
    std::string_view station, std::string_view target_date, gamma::ExtremeKind kind,
    const std::vector<openmeteo::ModelEnsemble>& ensembles) {
  const std::string ts = Store::now();
  auto tx = detail::TransactionGuard::begin(*conn, /*immediate=*/false);
  if (!tx) return tl::unexpected(tx.error());
  {
    auto st = conn->cached(kInsertBatch);
    if (!st) return tl::unexpected(st.error());
    if (auto r = st->run(ts, station, target_date, kind); !r) return tl::unexpected(r.error());
  }
  const std::int64_t batch_id = conn->last_insert_rowid();
  for (const openmeteo::ModelEnsemble& ensemble : ensembles) {
    auto json = members_json(ensemble);
    if (!json) return tl::unexpected(json.error());
    auto st = conn->cached(kInsertForecast);
    if (!st) return tl::unexpected(st.error());
    if (auto r = st->run(ts, station, target_date, kind, ensemble.model, *json, batch_id); !r) {
      return tl::unexpected(r.error());
    }
  }
  if (auto r = tx->commit(); !r) return tl::unexpected(r.error());
  return batch_id;
}

Result<std::optional<StoredForecastBatch>> Store::load_recent_forecast_batch(
    std::string_view station, std::string_view target_date, gamma::ExtremeKind kind,
    const std::vector<std::string>& required_models, std::chrono::duration<std::uint64_t> max_age) {
  constexpr std::uint64_t kMaxSeconds =
      static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000'000);
  if (max_age.count() > kMaxSeconds)
    return fail(ErrorKind::InvalidInput, "forecast cache age overflow");
  const std::string cutoff =
      format_timestamp(detail::minus(clock::utc_now(), std::chrono::nanoseconds(max_age)));

  bool seen_batch_rows = false;
  {
    auto st = conn->cached(kBatchRows);
    if (!st) return tl::unexpected(st.error());
    if (auto r = st->bind(station, target_date, kind, cutoff); !r) {
      return tl::unexpected(r.error());
    }
    auto found = batch_pass(*st, required_models, seen_batch_rows);
    if (!found || *found) return found;
  }
  if (required_models.empty() && !seen_batch_rows) return std::nullopt;

  auto st = conn->cached(kLegacyRows);
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->bind(station, target_date, kind, cutoff); !r) return tl::unexpected(r.error());
  return legacy_pass(*st, required_models);
}

Result<void> Store::insert_snapshot(const Snapshot& s) {
  auto st = conn->cached(kInsertSnapshot);
  if (!st) return tl::unexpected(st.error());
  return st->run(Store::now(), s.event_slug, s.city, s.kind, s.target_date, s.bucket, s.market_id,
                 s.best_bid, s.best_ask, s.best_bid_size, s.best_ask_size, s.reference_bid,
                 s.reference_ask, s.quote_source, s.model_prob, s.model_prob_corr,
                 s.model_prob_family, s.model_prob_family_corr, s.forecast_batch_id, s.edge,
                 s.signal_side, s.signal_price, s.signal_usd);
}

namespace {

// Adds the price rows of `st` to `history`, each point after the points of its pair that are
// not later (rows arrive in time order for one read, in id order for the other). Returns the
// largest row id read, or `max_id` when there is none.
Result<std::int64_t> add_price_rows(detail::Statement& st, PriceHistory& history,
                                    std::int64_t max_id) {
  // Rows cycle through the pairs: find a pair's list by hash, keyed by views of the map's
  // own (stable) key texts.
  std::unordered_map<PairView, std::vector<trend::PricePoint>*, PairViewHash> lists;
  std::int64_t id = 0;
  std::string_view slug, bucket, ts;  // valid until the next step
  double bid = 0.0;
  double ask = 0.0;
  while (true) {
    auto more = st.step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) return max_id;
    if (auto r = st.read(id, slug, bucket, ts, bid, ask); !r) return tl::unexpected(r.error());
    max_id = std::max(max_id, id);
    if (!(0.0 < bid && bid < ask && ask < 1.0)) continue;
    const auto at = parse_timestamp(ts);
    if (!at) return fail(ErrorKind::InvalidInput, "invalid snapshot timestamp " + std::string(ts));
    auto found = lists.find(PairView{slug, bucket});
    if (found == lists.end()) {
      auto& [key, points] = *history.try_emplace({std::string(slug), std::string(bucket)}).first;
      found = lists.emplace(PairView{key.first, key.second}, &points).first;
    }
    std::vector<trend::PricePoint>& points = *found->second;
    const trend::PricePoint point{*at, (bid + ask) / 2.0};
    if (points.empty() || !(point.at < points.back().at)) {
      points.push_back(point);
    } else {
      const auto later =
          std::upper_bound(points.begin(), points.end(), point.at,
                           [](clock::WallTime t, const trend::PricePoint& p) { return t < p.at; });
      points.insert(later, point);
    }
  }
}

}  // namespace

Result<PriceHistory> Store::recent_price_history(std::int64_t minutes) {
  const std::string cutoff = detail::cutoff_minutes(minutes);
  auto st = conn->cached(kPriceRows);
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->bind(cutoff); !r) return tl::unexpected(r.error());
  PriceHistory history;
  if (auto r = add_price_rows(*st, history, 0); !r) return tl::unexpected(r.error());
  return history;
}

Result<std::int64_t> Store::extend_price_history(PriceHistory& history, std::int64_t after_id,
                                                 std::int64_t minutes) {
  const std::string cutoff = detail::cutoff_minutes(minutes);
  const auto oldest = parse_timestamp(cutoff);
  if (!oldest) return fail(ErrorKind::InvalidInput, "invalid cutoff timestamp " + cutoff);
  for (auto it = history.begin(); it != history.end();) {
    auto& points = it->second;
    const auto kept = std::find_if(points.begin(), points.end(),
                                   [&](const trend::PricePoint& p) { return !(p.at < *oldest); });
    points.erase(points.begin(), kept);
    it = points.empty() ? history.erase(it) : std::next(it);
  }
  auto st = conn->cached(after_id > 0 ? kPriceRowsAfter : kPriceRows);
  if (!st) return tl::unexpected(st.error());
  if (auto r = after_id > 0 ? st->bind(cutoff, after_id) : st->bind(cutoff); !r) {
    return tl::unexpected(r.error());
  }
  return add_price_rows(*st, history, after_id);
}

}  // namespace korrin::store
