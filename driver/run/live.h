#pragma once
// `korrin run`: the live jobs of one ledger in one process, each on its
// own schedule and thread: scan cycles every scan_interval_min, the order-book feed with maker
// quotes (when book_feed is set), settle every settle_interval_min, calibrate daily at
// calibrate_hour_utc, and the dashboard server (when serve = true). A job that fails is
// logged and runs again at its next time; it never stops the others.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

namespace korrin::driver {

class Recorder;

// Runs the live jobs of the configuration at `config_path` until `stop` is requested, then
// waits for every job to finish its current write. Returns 0 after a stop, or the set-up's
// exit code when the configuration, the station table or the ledger cannot be read (one line
// to standard error). The ledger is made or migrated before any job starts. With `recorder`,
// every job records what it reads and decides into it. Every job uses the ledger `db`
// (default: db_path of the configuration).
int run_live(const std::filesystem::path& config_path, const std::stop_token& stop,
             Recorder* recorder = nullptr, const std::optional<std::string>& db = {});

}  // namespace korrin::driver
