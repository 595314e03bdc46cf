#pragma once
// Observed daily extremes as the settle and calibrate jobs use them: a station's report body
// fetched once per job, and the extreme of a local day only when the reports span that
// whole day.

#include <date/date.h>
#include <date/tz.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "korrin/gamma.h"
#include "sources/health.h"
#include "sources/sources.h"
#include "sources/stations.h"

namespace korrin::driver {

// How late the first report of a day may come for the day to count as observed from its
// start (hourly reports at :50 leave 50 minutes; one missing report is tolerated).
inline constexpr std::chrono::minutes kObservedDayStartSlack{120};

// The first and last report times of a body (reports with an integer "obsTime").
struct ObservationSpan {
  date::sys_seconds first;
  date::sys_seconds last;
};
// Absent when the body is not an array or has no report with an integer "obsTime".
std::optional<ObservationSpan> observation_span(const nlohmann::json& body);

// The first instant of the local `day` in `zone` (the earliest one when local midnight is
// skipped or repeated by a daylight-saving change).
date::sys_seconds local_day_start(const date::time_zone& zone, date::year_month_day day);

// The highest or lowest reading of the local `day` in `zone` (metar::extreme_from_obs, as
// observed, in degrees Celsius), but only when the body spans the whole day: its first
// report is at most kObservedDayStartSlack after the day's start and its last report lies at
// or after the day's end (so the day is over in the feed). Absent otherwise.
std::optional<double> observed_day_extreme(const nlohmann::json& body, const date::time_zone& zone,
                                           date::year_month_day day, gamma::ExtremeKind kind);

// The report bodies of the stations a job asks for, fetched from `sources` once per station.
class ObservationBook {
 public:
  // Each fetch is noted in `health` when given. REQUIRES: both outlive the book.
  explicit ObservationBook(Sources& sources, SourceHealth* health = nullptr)
      : sources_(sources), health_(health) {}

  // The parsed body of `station`; null when it could not be fetched or is not JSON (logged
  // once per station, target "korrin::driver").
  const nlohmann::json* body(const Station& station);

 private:
  Sources& sources_;
  SourceHealth* health_;
  std::map<std::string, std::shared_ptr<const nlohmann::json>, std::less<>> bodies_;
};

}  // namespace korrin::driver
