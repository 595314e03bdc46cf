#pragma once
// Resolution stations named by the links in a market's description.

#include <optional>
#include <string>
#include <string_view>

namespace korrin::station {

// The station code that `text` links to: a Weather Underground daily-history page, a US
// weather-service time-series page, or the Hong Kong Observatory ("HKO"), tried in that
// order; absent when none is found.
std::optional<std::string> parse_station_code(std::string_view text);

}  // namespace korrin::station
