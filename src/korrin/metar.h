#pragma once
// Observed daily extremes: a station's routine weather reports reduced to the day's highest or
// lowest temperature in the station's local day.

#include <date/date.h>
#include <date/tz.h>

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "korrin/error.h"
#include "korrin/gamma.h"

namespace korrin::metar {

// The IANA zone named `name` ("Asia/Shanghai", "UTC") from the system's tz database, with its
// daylight-saving rules; fails for a name the database does not know.
[[nodiscard]] Result<const date::time_zone*> find_zone(std::string_view name);

// The highest (Highest) or lowest (Lowest) "temp" among the reports of `body`, a JSON array of
// objects with "obsTime" (Unix seconds, a JSON integer) and "temp" (a number, or a text holding
// one), whose local date in `tz` is `target_date`: local midnight to the next, whatever the
// UTC date. A NaN reading loses every comparison. Absent when no report is usable; defects
// of the input only remove reports. The value is returned as observed: no rounding, no unit.
std::optional<double> extreme_from_obs(const nlohmann::json& body, const date::time_zone& tz,
                                       date::year_month_day target_date, gamma::ExtremeKind kind);

}  // namespace korrin::metar
