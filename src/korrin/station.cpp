#include "korrin/station.h"

#include "korrin/regex.h"

namespace korrin::station {

std::optional<std::string> parse_station_code(std::string_view text) {
  // The greedy run keeps the last path segment of the URL that is a whole 3-4 character code.
  // A code holds at least one letter: the site's own links end in ".../KORD/date/2026-7-18",
  // whose year would otherwise be taken as the station.
  static const regex::Pattern daily_history(
      R"(wunderground\.com/history/daily/\S*/(?=[0-9]{0,3}[A-Z])([A-Z0-9]{3,4})\b)");
  // No boundary after the site: a longer run of code characters yields its first four.
  static const regex::Pattern time_series(R"(weather\.gov/wrh/timeseries\?site=([A-Z0-9]{3,4}))");
  if (const auto m = daily_history.search(text)) return std::string(*m->group(1));
  if (const auto m = time_series.search(text)) return std::string(*m->group(1));
  if (text.find("weather.gov.hk") != std::string_view::npos) return std::string("HKO");
  return std::nullopt;
}

}  // namespace korrin::station
