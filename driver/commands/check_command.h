#pragma once
// `korrin --config FILE check`: probes every configured outside source once (the listing read
// as a scan reads it, every page of a paged one; one forecast and one station's observations,
// for the first listed event with a known station or, without one, the station table's first
// station today; one book snapshot; the fee source; a market-channel connect) and prints one
// line per source: what it answered, or the exact failure. Writes nothing.

#include <filesystem>
#include <ostream>
#include <string>

namespace CLI {
class App;
}

namespace korrin::driver {

// Probes the sources of the configuration at `config_path`, one line each to `out`. Returns
// 0 when every required source answered (the listing, forecasts, observations and fees; the
// book service and the market channel when configured), 1 otherwise, or the set-up's exit
// code when the configuration cannot be read (one line to `err`).
int run_check(const std::filesystem::path& config_path, std::ostream& out, std::ostream& err);

// Adds the `check` subcommand to `app`.
void add_check_command(CLI::App& app, const std::string& config_path);

}  // namespace korrin::driver
