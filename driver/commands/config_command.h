#pragma once
// `korrin --config FILE config`: every setting in force, the core's keys and the [driver]
// table's, with its value and where it came from (the file's line, or the default). Reads
// the configuration only: no station table, no ledger.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sources/settings_toml.h"

namespace CLI {
class App;
}

namespace korrin::driver {

// One setting in force.
struct SettingInForce {
  std::string key;                   // "kelly_fraction", "driver.listing"
  std::optional<std::string> value;  // as TOML writes it; none when unset and without default
  std::string source;                // "korrin.toml:12" (the file's base name), or "default"
  bool operator==(const SettingInForce&) const = default;
};

// Every setting of `file` (read from `config_path`), the core's keys in their record's order,
// then the [driver] table's as "driver.<key>". Paths are as the commands use them: db_path
// and stations_path taken from the configuration's folder (":memory:" as it is), the
// [driver] files as read, and the default book_state beside the ledger.
std::vector<SettingInForce> settings_in_force(const ConfigurationFile& file,
                                              const std::filesystem::path& config_path);

// Prints the settings of the configuration at `config_path` to `out`: an aligned table of
// key, value and source, or with `json` an array of {"key", "value", "source"} objects (the
// value typed, null when unset). Returns 0, or the exit code of the error that stopped the
// load (one line to `err`).
int run_config(const std::filesystem::path& config_path, bool json, std::ostream& out,
               std::ostream& err);

// Adds the `config` subcommand to `app`.
void add_config_command(CLI::App& app, const std::string& config_path);

}  // namespace korrin::driver
