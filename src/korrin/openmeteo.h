#pragma once
// Ensemble forecasts: the per-model ensemble record, response-key attribution, the
// completeness rule, the reading of ensemble responses into daily extremes, and the in-memory
// forecast cache.

#include <date/date.h>
#include <date/tz.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korrin/clock.h"
#include "korrin/error.h"
#include "korrin/gamma.h"

namespace korrin::openmeteo {

// One model's ensemble for one forecast: the configured selector (not the response suffix)
// and one daily extreme per member in degrees Celsius, in member order.
struct ModelEnsemble {
  std::string model;
  std::vector<double> members;

  bool operator==(const ModelEnsemble&) const = default;
};

// ---- Response keys and completeness ----

// Whether the response key `key` belongs to the selector `model`: `key` contains `model`
// (case-sensitive, anywhere); "gfs_seamless" also owns keys containing "ncep_gefs_seamless".
bool key_matches_model(std::string_view key, std::string_view model);

// The entries of `required` that no ensemble of `out` carries under exactly that name, in
// the order of `required` (duplicates kept); empty when the forecast is complete. An
// ensemble counts as present whatever its member count.
std::vector<std::string> missing_required_models(const std::vector<ModelEnsemble>& out,
                                                 const std::vector<std::string>& required);

// ---- Ensemble responses ----

// Reads one ensemble response (hourly "time" plus one "temperature_2m" series per member and
// model) into the daily extremes of `target_date` in the station's zone `zone`: for each of
// `selectors` (the required then the deterministic models, as requested), one ensemble whose
// members are each member's highest (or lowest) hourly value of that local day.
//
// - Series keys are "temperature_2m", then "_memberNN" for members after the first, then
//   "_<suffix>" naming the model when the request named several. With one selector the keys
//   carry no suffix and all belong to it. Otherwise a key goes to the longest selector that
//   `key_matches_model` gives it (the first listed on a tie); a key no selector matches is
//   ignored, and so is every series of another variable.
// - Times are the response's local times at its "utc_offset_seconds" (the service shifts the
//   whole response by that one offset; 0 with timezone "GMT"), or Unix seconds when the
//   request asked for them. Each hour is then placed on its calendar date in `zone` with the
//   zone's own rules, daylight saving included: the local day runs from midnight to midnight.
// - A day the response covers only in part (its first or last hours, or a member's nulls)
//   gives the extreme of the hours it has; a member with no value on the day is left out.
//   Members keep member order. A selector that receives no member gets no ensemble, so
//   `missing_required_models` refuses a response that lacks a required model.
// Fails with a message on an error response of the service, on a body of another shape (no
// hourly times, a series that is not an array of numbers or nulls as long as the times, a
// time that does not parse), when no hour falls on the day, or when no series belongs to any
// selector.
[[nodiscard]] Result<std::vector<ModelEnsemble>> parse_daily_extremes(
    const nlohmann::json& body, const std::vector<std::string>& selectors,
    const date::time_zone& zone, date::year_month_day target_date, gamma::ExtremeKind kind);

// The same, from the response text; a body that is not JSON fails.
[[nodiscard]] Result<std::vector<ModelEnsemble>> parse_daily_extremes_text(
    std::string_view body, const std::vector<std::string>& selectors, const date::time_zone& zone,
    date::year_month_day target_date, gamma::ExtremeKind kind);

// ---- Forecast cache ----

struct CachedForecast {
  std::vector<ModelEnsemble> ensembles;
  std::optional<std::int64_t> batch_id;  // forecast batch row holding it; absent if never stored

  bool operator==(const CachedForecast&) const = default;
};

struct ForecastCacheStats {
  std::uint64_t memory_hits = 0;         // served from a fresh entry
  std::uint64_t durable_hydrations = 0;  // installed from the database by hydrate
  std::uint64_t fresh_fetches = 0;       // fetched from the service
  std::uint64_t stale_fallbacks = 0;     // served from an expired entry instead of a fresh one
  std::uint64_t rate_limits = 0;         // refusals by the service for rate limiting

  bool operator==(const ForecastCacheStats&) const = default;
};

// The cache key "station|YYYY-MM-DD|kind", e.g. "TEST|2099-01-01|highest"; the station code
// enters verbatim.
std::string cache_key(std::string_view station_code, date::year_month_day date,
                      gamma::ExtremeKind kind);

// Forecasts by station, date and kind, aged on the monotonic clock from the moment their data
// was fetched. Memory only; no locking: its owner serialises access. Entries are replaced,
// never evicted; freshness (age below the lifetime) is for the caller to judge.
class ForecastCache {
 public:
  // One cached entry as the lookup sees it. `forecast` stays valid until the cache changes.
  struct Entry {
    const CachedForecast* forecast = nullptr;
    std::chrono::nanoseconds age{0};  // time since the forecast's data was fetched
    bool fresh = false;               // age < ttl
  };

  // An empty cache whose entries stay fresh for `ttl_min` minutes.
  // REQUIRES: ttl_min * 60 fits in an unsigned 64-bit count of seconds.
  explicit ForecastCache(std::uint64_t ttl_min);

  // The lifetime of a fresh entry (saturated at the largest span nanoseconds can hold).
  std::chrono::nanoseconds ttl() const { return ttl_; }
  // A copy of the counters.
  ForecastCacheStats stats() const { return stats_; }

  // Whether an entry exists under the key of these three, whatever its age.
  bool contains(std::string_view station_code, date::year_month_day date,
                gamma::ExtremeKind kind) const;

  // Installs a forecast restored from the database, fetched at `fetched_at` (UTC), so that it
  // is as old in the cache as it is in fact (a future `fetched_at` counts as just fetched).
  // Replaces any entry under the key; counts a durable hydration.
  void hydrate(std::string_view station_code, date::year_month_day date, gamma::ExtremeKind kind,
               clock::WallTime fetched_at, std::optional<std::int64_t> batch_id,
               std::vector<ModelEnsemble> ensembles);

  // The entry under the key of these three with its age; absent when there is none.
  std::optional<Entry> find(std::string_view station_code, date::year_month_day date,
                            gamma::ExtremeKind kind) const;

  // Stores a forecast just fetched from the service (age zero), replacing any entry under the
  // key; counts a fresh fetch.
  void store_fetch(std::string_view station_code, date::year_month_day date,
                   gamma::ExtremeKind kind, CachedForecast forecast);

  // Records that the entry under the key of these three is stored as batch `batch_id`, keeping
  // its age; nothing when there is no such entry.
  void set_batch_id(std::string_view station_code, date::year_month_day date,
                    gamma::ExtremeKind kind, std::int64_t batch_id);

  // Counts a request the service refused for rate limiting.
  void record_rate_limit() { ++stats_.rate_limits; }

  // Counts a forecast served from a fresh entry.
  void record_memory_hit() { ++stats_.memory_hits; }
  // Counts a forecast served from an expired entry because no fresh one could be had.
  void record_stale_fallback() { ++stats_.stale_fallbacks; }

 private:
  std::chrono::nanoseconds ttl_;
  // key -> (monotonic instant the data was fetched, forecast)
  std::map<std::string, std::pair<clock::MonoTime, CachedForecast>, std::less<>> map_;
  ForecastCacheStats stats_;
};

}  // namespace korrin::openmeteo
