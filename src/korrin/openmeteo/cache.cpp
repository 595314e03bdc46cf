/*
 * Holds forecasts in an ordered map, each paired with the monotonic instant at which its data was
 * fetched. A lookup works out the age from that instant, so a change of the wall clock does not
 * disturb entries already held. A forecast restored from the database comes with a wall-clock time
 * instead, which is turned into an age and then into an equivalent monotonic instant. Subtractions
 * that would overflow saturate towards a greater age, so that an extreme time yields a stale
 * entry.
 */
#include <fmt/format.h>

#include <limits>

#include "korrin/openmeteo.h"

namespace korrin::openmeteo {
namespace {

using std::chrono::nanoseconds;
using Rep = clock::MonoTime::duration::rep;

// now - then, saturated at the largest span (an instant centuries back stays that old).
nanoseconds elapsed(clock::MonoTime then, clock::MonoTime now) {
  Rep diff = 0;
  if (__builtin_sub_overflow(now.time_since_epoch().count(), then.time_since_epoch().count(),
                             &diff)) {
    diff = std::numeric_limits<Rep>::max();
  }
  // A negative age would count as fresh even under a lifetime of zero.
  if (diff < 0) diff = 0;
  return std::chrono::duration_cast<nanoseconds>(clock::MonoTime::duration(diff));
}

// The monotonic instant `age` before now. An instant earlier than the clock can hold
// saturates at its earliest, so the entry stays at least as old as it is rather than
// turning fresh.
clock::MonoTime instant_before_now(nanoseconds age) {
  const clock::MonoTime now = clock::mono_now();
  const auto back = std::chrono::duration_cast<clock::MonoTime::duration>(age).count();
  Rep at = 0;
  if (__builtin_sub_overflow(now.time_since_epoch().count(), back, &at)) {
    return clock::MonoTime::min();
  }
  return clock::MonoTime(clock::MonoTime::duration(at));
}

// utc_now - fetched_at, at least zero, saturated at the largest span.
nanoseconds age_since(clock::WallTime fetched_at) {
  // The difference of the two counts is used as nanoseconds without a conversion, so this relies
  // on the wall clock ticking in nanoseconds.
  std::int64_t diff = 0;
  if (__builtin_sub_overflow(clock::utc_now().time_since_epoch().count(),
                             fetched_at.time_since_epoch().count(), &diff)) {
    // Only a fetched_at far in the past overflows (now is never near the minimum).
    diff = std::numeric_limits<std::int64_t>::max();
  }
  return nanoseconds(diff < 0 ? 0 : diff);
}

nanoseconds ttl_from_minutes(std::uint64_t ttl_min) {
  constexpr std::uint64_t kNsPerMin = 60'000'000'000ULL;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The limit is 153722867 minutes, about 292 years; a larger count would overflow the
  // multiplication below.
  if (ttl_min > kMax / kNsPerMin) return nanoseconds::max();
  return nanoseconds(static_cast<std::int64_t>(ttl_min * kNsPerMin));
}

}  // namespace

// The methods below all build their key here, so stores and lookups cannot disagree on its format.
std::string cache_key(std::string_view station_code, date::year_month_day date,
                      gamma::ExtremeKind kind) {
  return fmt::format("{}|{:04}-{:02}-{:02}|{}", station_code, static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     gamma::as_str(kind));
}

ForecastCache::ForecastCache(std::uint64_t ttl_min) : ttl_(ttl_from_minutes(ttl_min)) {}

bool ForecastCache::contains(std::string_view station_code, date::year_month_day date,
                             gamma::ExtremeKind kind) const {
  return map_.find(cache_key(station_code, date, kind)) != map_.end();
}

void ForecastCache::hydrate(std::string_view station_code, date::year_month_day date,
                            gamma::ExtremeKind kind, clock::WallTime fetched_at,
                            std::optional<std::int64_t> batch_id,
                            std::vector<ModelEnsemble> ensembles) {
  // A forecast fetched 10 minutes ago is placed 10 minutes before the monotonic now, so with a
  // lifetime of 15 minutes it has 5 left.
  const clock::MonoTime at = instant_before_now(age_since(fetched_at));
  map_.insert_or_assign(cache_key(station_code, date, kind),
                        std::pair(at, CachedForecast{std::move(ensembles), batch_id}));
  ++stats_.durable_hydrations;
}

std::optional<ForecastCache::Entry> ForecastCache::find(std::string_view station_code,
                                                        date::year_month_day date,
                                                        gamma::ExtremeKind kind) const {
  const auto it = map_.find(cache_key(station_code, date, kind));
  if (it == map_.end()) return std::nullopt;
  const nanoseconds age = elapsed(it->second.first, clock::mono_now());
  // The comparison is strict: a lifetime of zero makes nothing fresh, and an age saturated at the
  // largest span is stale even under a saturated lifetime.
  return Entry{&it->second.second, age, age < ttl_};
}

void ForecastCache::store_fetch(std::string_view station_code, date::year_month_day date,
                                gamma::ExtremeKind kind, CachedForecast forecast) {
  map_.insert_or_assign(cache_key(station_code, date, kind),
                        std::pair(clock::mono_now(), std::move(forecast)));
  ++stats_.fresh_fetches;
}

void ForecastCache::set_batch_id(std::string_view station_code, date::year_month_day date,
                                 gamma::ExtremeKind kind, std::int64_t batch_id) {
  if (const auto it = map_.find(cache_key(station_code, date, kind)); it != map_.end()) {
    // The forecast is changed in place, so a pointer obtained from `find` sees the new number.
    it->second.second.batch_id = batch_id;
  }
}

}  // namespace korrin::openmeteo
