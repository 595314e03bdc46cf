#pragma once
// The program's log output: every event of the core's logging facade (log.h) at or above a
// level becomes one line through spdlog. On standard error the line is the facade's own form
// ("INFO korrin::maker: opened conservative maker simulation market=..."), as without a sink;
// a rotating log file, when asked for, gets the same lines after the UTC time of writing.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace korrin::driver {

struct LogSetup {
  std::string level = "info";                     // lowest level written: one of log_level_names()
  std::optional<std::filesystem::path> file;      // a copy of every line; none by default
  std::size_t file_max_bytes = 10 * 1024 * 1024;  // the file is rotated beyond this size
  // Rotated files kept: korrin.1.log (the newest) to korrin.5.log beside korrin.log.
  std::size_t file_backups = 5;
};

// The level names, lowest first: "trace", "debug", "info", "warn", "error", and "off"
// (nothing written).
const std::vector<std::string>& log_level_names();

// Installs the program's sink into the facade, replacing any other; the default form of
// the facade is restored by stop_logging(). Fails on an unknown level name or a log file
// that cannot be opened for appending (its folder is created when missing).
[[nodiscard]] Result<void> start_logging(const LogSetup& setup);

// Flushes and closes the log output and restores the facade's default sink.
void stop_logging();

// While a progress bar is drawn in place on standard error, each log line there first
// clears the bar's line (the next step redraws it); the log file is unaffected.
void clear_progress_line_before_log_lines(bool on);

}  // namespace korrin::driver
