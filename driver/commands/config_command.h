#pragma once
// `korrin --config FILE config`: every setting in force, the core's keys and the [driver]
// table's, with its value and where it came from (the file's line, or the default). Reads
// the configuration only: no station table, no ledger.

#include <filesystem>
#include <ostream>
#include <string>

namespace CLI {
class App;
}

namespace korrin::driver {

// Prints the settings of the configuration at `config_path` to `out`: the core's keys in
// their record's order, then the [driver] table's as "driver.<key>", each with its value in
// force as TOML writes it and its source ("korrin.toml:12", the file's base name and line, or
// "default"). Paths are as the commands use them: db_path and stations_path taken from the
// configuration's folder (":memory:" as it is), the [driver] files as read, the default
// book_state beside the ledger. An aligned table of key, value ("(not set)" when unset
// without a default) and source, or with `json` an array of {"key", "value", "source"}
// objects (the value typed, null when unset). Returns 0, or the exit code of the error that
// stopped the load (one line to `err`).
int run_config(const std::filesystem::path& config_path, bool json, std::ostream& out,
               std::ostream& err);

// Adds the `config` subcommand to `app`.
void add_config_command(CLI::App& app, const std::string& config_path);

}  // namespace korrin::driver
