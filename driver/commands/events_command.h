#pragma once
// `korrin events`: the weather events of an event listing, as the configuration sees them.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "korrin/config.h"
#include "korrin/gamma.h"

namespace korrin::driver {

// One event as printed: a header line (city, kind, target date, station, liquidity, volume,
// and why the configuration would not trade it), then one line per bucket in bucket order
// with the YES token's bid and ask ("-" when absent) and "won" on a winning bucket.
std::string format_event(const gamma::WeatherEvent& event, const config::Config& config);

// Loads the configuration at `config_path` and the listing (`listing_path`, or the [driver]
// listing of the configuration), prints every weather event to `out` and a count line.
// Returns the process exit code: 0, or 1 after writing one error line to `err`.
int run_events(const std::filesystem::path& config_path,
               const std::optional<std::filesystem::path>& listing_path, std::ostream& out,
               std::ostream& err);

}  // namespace korrin::driver
