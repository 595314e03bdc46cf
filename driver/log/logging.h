#pragma once
// The program's log output: every event of the core's logging facade (log.h) at or above a
// level becomes one line through spdlog. On standard error the line is the facade's own form
// ("INFO korrin::maker: opened conservative maker simulation market=..."), as without a sink;
// a rotating log file, when asked for, gets the same lines after the UTC time of writing.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korrin/error.h"
#include "korrin/log.h"

namespace spdlog {
class logger;
}

namespace korrin::driver {

struct LogSetup {
  std::string level = "info";  // lowest level written: one of log_level_names()
  // Whether `level` was asked for (--log-level or KORRIN_LOG) rather than the default.
  bool level_asked = false;
  std::optional<std::filesystem::path> file;      // a copy of every line; none by default
  std::size_t file_max_bytes = 10 * 1024 * 1024;  // the file is rotated beyond this size
  // Rotated files kept: korrin.1.log (the newest) to korrin.5.log beside korrin.log.
  std::size_t file_backups = 5;
};

// An event of which a run logs one per item among many (each maker quote opened): the
// commands that end with a summary count them there and log each at debug, not info.
struct PerItemEvent {
  std::string_view target;
  std::string_view message;
};

// The level names, lowest first: "trace", "debug", "info", "warn", "error", and "off"
// (nothing written).
const std::vector<std::string>& log_level_names();

// The per-item events: "opened conservative maker simulation" of korrin::maker.
const std::vector<PerItemEvent>& per_item_events();

// Installs the program's sink into the facade, replacing any other; the default form of
// the facade is restored by stop_logging(). Fails on an unknown level name or a log file
// that cannot be opened for appending (its folder is created when missing).
[[nodiscard]] Result<void> start_logging(const LogSetup& setup);

// Flushes and closes the log output and restores the facade's default sink.
void stop_logging();

// For a command that ends with a summary of what it did (replay, sweep, settle, calibrate):
// from now on the per-item events are logged at debug, and standard error shows warnings
// and errors alone unless the level was asked for; the log file keeps the level (info by
// default). Call it before the command's work starts its threads; without start_logging it
// does nothing.
void use_summary_output();

// While a progress bar is drawn in place on standard error, each log line there first
// clears the bar's line (the next step redraws it); the log file is unaffected.
void clear_progress_line_before_log_lines(bool on);

// A log of its own for the work of the calling thread (one variant of a sweep): while it
// lives, the events emitted on this thread are written to its file instead of standard error
// and the log file, in the log file's form (after the UTC time of writing), at the program's
// level and with the program's per-item rule (info and none without start_logging).
class ThreadLogFile {
 public:
  // Creates (or empties) the file at `path`, and its folder when missing, and writes `first`
  // as its first line whatever the level. Fails naming the file when it cannot be opened.
  [[nodiscard]] static Result<std::unique_ptr<ThreadLogFile>> open(
      const std::filesystem::path& path, const log::Event& first);
  ~ThreadLogFile();
  ThreadLogFile(const ThreadLogFile&) = delete;
  ThreadLogFile& operator=(const ThreadLogFile&) = delete;

  // Warnings and errors written so far (the first line not counted).
  std::uint64_t problems() const { return problems_; }

 private:
  ThreadLogFile() = default;
  void write(const log::Event& event);

  std::shared_ptr<spdlog::logger> logger_;
  std::optional<log::Level> level_ = log::Level::Info;  // none: the level "off"
  bool per_item_debug_ = false;
  std::uint64_t problems_ = 0;
  std::optional<log::ScopedThreadSink> route_;
};

}  // namespace korrin::driver
