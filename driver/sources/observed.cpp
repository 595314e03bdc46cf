/*
 * Derives a station's extreme temperature for a local day from its JSON reports, provided they
 * span that day, and caches the parsed reports per station. observed_day_extreme compares the span
 * of report times with the day's bounds before it lets metar::extreme_from_obs compute the value.
 * ObservationBook::body asks the sources once per station code, whether that succeeds or fails.
 */
#include "sources/observed.h"

#include <cstdint>
#include <limits>

#include "korrin/json_text.h"
#include "korrin/log.h"
#include "korrin/metar.h"

namespace korrin::driver {
namespace {

std::optional<std::int64_t> report_time(const nlohmann::json& report) {
  if (!report.is_object()) return std::nullopt;
  const auto it = report.find("obsTime");
  if (it == report.end() || !it->is_number_integer()) return std::nullopt;
  // An unsigned value above the int64 maximum would not survive the conversion, so it counts as no
  // time.
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return it->get<std::int64_t>();
}

}  // namespace

std::optional<ObservationSpan> observation_span(const nlohmann::json& body) {
  if (!body.is_array()) return std::nullopt;
  std::optional<std::int64_t> first, last;
  // Tracks minimum and maximum, so the reports may come in any order.
  for (const nlohmann::json& report : body) {
    const auto t = report_time(report);
    if (!t) continue;
    if (!first || *t < *first) first = t;
    if (!last || *t > *last) last = t;
  }
  if (!first) return std::nullopt;
  return ObservationSpan{date::sys_seconds{std::chrono::seconds{*first}},
                         date::sys_seconds{std::chrono::seconds{*last}}};
}

date::sys_seconds local_day_start(const date::time_zone& zone, date::year_month_day day) {
  const date::local_seconds midnight{date::local_days{day}};
  // Without a choice, to_sys throws when a clock change makes midnight ambiguous or skips it.
  return zone.to_sys(midnight, date::choose::earliest);
}

std::optional<double> observed_day_extreme(const nlohmann::json& body, const date::time_zone& zone,
                                           date::year_month_day day, gamma::ExtremeKind kind) {
  const auto span = observation_span(body);
  if (!span) return std::nullopt;
  const date::sys_seconds start = local_day_start(zone, day);
  // Taken from the next calendar date, not by adding 24 hours, because a clock change makes the
  // day shorter or longer.
  const date::sys_seconds end =
      local_day_start(zone, date::year_month_day{date::sys_days{day} + date::days{1}});
  if (span->first > start + kObservedDayStartSlack || span->last < end) return std::nullopt;
  return metar::extreme_from_obs(body, zone, day, kind);
}

const nlohmann::json* ObservationBook::body(const Station& station) {
  auto it = bodies_.find(station.code);
  if (it == bodies_.end()) {
    std::shared_ptr<const nlohmann::json> parsed;
    auto json = sources_.observations(station).and_then(
        [&](const Body& read) { return body_json(read, "observations of " + station.code); });
    if (!json) {
      log::warn("korrin::driver", "observations unavailable",
                {{"station", station.code}, {"reason", json.error().message}});
      if (health_ != nullptr) health_->failed(Source::Observations, json.error().message);
    } else {
      if (health_ != nullptr) health_->ok(Source::Observations);
      parsed = std::move(*json);
    }
    // A failure is cached as a null pointer, so it is logged once and not retried.
    it = bodies_.emplace(station.code, std::move(parsed)).first;
  }
  return it->second.get();
}

}  // namespace korrin::driver
