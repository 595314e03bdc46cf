#pragma once
// What a command that works on the ledger loads first: the configuration, its [driver]
// table, the station table and the ledger (made, with its folder, when missing), with
// relative paths (db_path, stations_path) taken from the configuration file's folder.

#include <filesystem>
#include <optional>
#include <string>

#include "config.h"
#include "error.h"
#include "sources/settings.h"
#include "sources/stations.h"
#include "store.h"

namespace korrin::driver {

struct RunSetup {
  config::Config config;
  DriverSettings settings;
  Stations stations;
  store::Store store;
  std::string db_path;  // the ledger's path as opened
};

// Opens the ledger at `db` (":memory:" for a private one), making the file and its folder
// when missing; the error names the file and keeps SQLite's code.
[[nodiscard]] Result<store::Store> open_ledger(const std::string& db);

// Loads everything named by the configuration at `config_path`; errors name the file.
[[nodiscard]] Result<RunSetup> load_run_setup(const std::filesystem::path& config_path);

// The same for a command that only reads the ledger: `db` (default: db_path of the
// configuration) opened read-only and its tables checked, never made; errors name it.
[[nodiscard]] Result<RunSetup> load_read_only_setup(const std::filesystem::path& config_path,
                                                    const std::optional<std::string>& db);

}  // namespace korrin::driver
