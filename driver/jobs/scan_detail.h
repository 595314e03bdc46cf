#pragma once
// Small helpers shared by the scan's files.

#include <date/date.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "korrin/error.h"
#include "korrin/store.h"
#include "sources/stations.h"

namespace korrin::driver::detail {

// "YYYY-MM-DD".
std::string date_text(date::year_month_day date);

// The station's local calendar date now (process clock).
date::year_month_day local_today(const Station& station);

// Station biases by (station, kind, lead days), degrees Celsius the forecasts run warm.
using BiasMap =
    std::map<std::tuple<std::string, gamma::ExtremeKind, std::int64_t>, double, std::less<>>;

// The biases refreshed within `max_age_days` days.
[[nodiscard]] Result<BiasMap> load_biases(store::Store& store, std::int64_t max_age_days);

// The bias of the exact lead, else the station's lead-0 entry; absent when neither exists.
std::optional<double> find_bias(const BiasMap& biases, const std::string& station,
                                gamma::ExtremeKind kind, std::int64_t lead);

}  // namespace korrin::driver::detail
