/*
 * Stands in for live data in tests by serving recorded JSON instead of calling a service. A test
 * fills the public listing and observation fields first; each later call serializes what they hold
 * at that moment. Observations are also filtered by the installed clock, so moving that clock
 * forward reveals more reports without touching the recording.
 */
#include "recorded_sources.h"

#include <cstdio>
#include <stdexcept>

#include "korrin/clock.h"

namespace korrin::test_support {

Result<driver::Body> RecordedSources::listing() { return driver::text_body(listing_json.dump()); }

Result<driver::Body> RecordedSources::forecast(const driver::Station&,
                                               const std::vector<std::string>&,
                                               date::year_month_day) {
  return fail(ErrorKind::NotFound, "no forecast recorded");
}

Result<clob::FeeDetails> RecordedSources::fees(const gamma::BucketMarket&) {
  return fail(ErrorKind::NotFound, "no fees recorded");
}

Result<driver::Body> RecordedSources::observations(const driver::Station& station) {
  // Counted before the lookup, so a fetch that ends in the 404 below is included too.
  ++observation_calls[station.code];
  const auto it = observations_by_station.find(station.code);
  if (it == observations_by_station.end())
    return tl::unexpected(Error::http(404, "no observations of " + station.code));
  // Whole seconds match the unit of obsTime; a report stamped with the current second already
  // counts as published.
  const auto now = std::chrono::floor<std::chrono::seconds>(clock::utc_now());
  nlohmann::json published = nlohmann::json::array();
  for (const nlohmann::json& r : it->second) {
    if (r.at("obsTime").get<std::int64_t>() <= now.time_since_epoch().count()) {
      published.push_back(r);
    }
  }
  return driver::text_body(published.dump());
}

// The instant of a "YYYY-MM-DDTHH:MM:SSZ" text.
date::sys_seconds utc_instant(const std::string& utc) {
  int y = 0;
  unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (std::sscanf(utc.c_str(), "%d-%u-%uT%u:%u:%uZ", &y, &mo, &d, &h, &mi, &s) != 6)
    throw std::invalid_argument("bad UTC time " + utc);
  // Days since the epoch plus the time of day: 1970-01-02T00:00:10Z gives 86400 + 10 = 86410
  // seconds.
  return date::sys_days{date::year{y} / date::month{mo} / date::day{d}} + std::chrono::hours{h} +
         std::chrono::minutes{mi} + std::chrono::seconds{s};
}

nlohmann::json report(const std::string& utc, double celsius) {
  return {{"obsTime", utc_instant(utc).time_since_epoch().count()}, {"temp", celsius}};
}

}  // namespace korrin::test_support
