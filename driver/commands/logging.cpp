/*
 * Carries the logging facade's events to standard error and, on request, to a rotating file.
 * start_logging builds the output, keeps it in current_output() and installs a sink that filters
 * and formats each event; stop_logging undoes this. The progress switch acts on the same kept
 * output, which has no lock here, so these calls must not overlap.
 */
#include "commands/logging.h"

#include <spdlog/common.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "log.h"

namespace korrin::driver {
namespace {

// The facade's text is the whole line: spdlog adds nothing on standard error.
constexpr const char* kStderrPattern = "%v";
// Carriage return, then the terminal's erase-to-end-of-line sequence, then the text.
constexpr const char* kProgressStderrPattern = "\r\033[K%v";
constexpr const char* kFilePattern = "%Y-%m-%dT%H:%M:%S.%eZ %v";

struct LevelName {
  const char* name;
  spdlog::level::level_enum level;
};

// "off" exists only as a threshold: to_spdlog never returns it.
constexpr std::array<LevelName, 6> kLevels{{{"trace", spdlog::level::trace},
                                            {"debug", spdlog::level::debug},
                                            {"info", spdlog::level::info},
                                            {"warn", spdlog::level::warn},
                                            {"error", spdlog::level::err},
                                            {"off", spdlog::level::off}}};

spdlog::level::level_enum to_spdlog(log::Level level) {
  switch (level) {
    case log::Level::Trace:
      return spdlog::level::trace;
    case log::Level::Debug:
      return spdlog::level::debug;
    case log::Level::Info:
      return spdlog::level::info;
    case log::Level::Warn:
      return spdlog::level::warn;
    case log::Level::Error:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

// The running output: the logger the installed sink writes to and its standard-error sink,
// whose pattern a progress bar switches.
struct Output {
  // The sink is also kept by its concrete type so that its pattern can change without touching the
  // file's.
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<spdlog::sinks::stderr_sink_mt> stderr_sink;
};

std::shared_ptr<Output>& current_output() {
  static std::shared_ptr<Output> output;
  return output;
}

}  // namespace

const std::vector<std::string>& log_level_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const LevelName& l : kLevels) out.emplace_back(l.name);
    return out;
  }();
  return names;
}

// Both failures return before anything is installed, so an earlier output stays in place.
Result<void> start_logging(const LogSetup& setup) {
  // The match is exact: "Info" is rejected.
  const auto known = std::find_if(kLevels.begin(), kLevels.end(),
                                  [&](const LevelName& l) { return setup.level == l.name; });
  if (known == kLevels.end()) {
    return fail(ErrorKind::InvalidInput,
                "unknown log level '" + setup.level + "' (trace, debug, info, warn, error or off)");
  }
  auto output = std::make_shared<Output>();
  output->stderr_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  output->stderr_sink->set_pattern(kStderrPattern);
  std::vector<spdlog::sink_ptr> sinks{output->stderr_sink};
  if (setup.file) {
    try {
      // With the default 10 MiB and 5 backups, the current file and its backups take about 60 MiB
      // at most.
      auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          setup.file->string(), setup.file_max_bytes, setup.file_backups);
      // spdlog formats local time by default; the literal Z in the pattern is true only with utc.
      file->set_formatter(std::make_unique<spdlog::pattern_formatter>(
          kFilePattern, spdlog::pattern_time_type::utc));
      sinks.push_back(std::move(file));
    } catch (const spdlog::spdlog_ex& e) {
      return fail(ErrorKind::Io, std::string("--log-file: ") + e.what());
    }
  }
  output->logger = std::make_shared<spdlog::logger>("korrin", sinks.begin(), sinks.end());
  output->logger->set_level(known->level);
  // Every line reaches the file at once: a long run is read with `tail -f`, and a crash
  // loses nothing written before it.
  output->logger->flush_on(spdlog::level::trace);

  current_output() = output;
  // The sink shares ownership of the logger, so it does not depend on current_output() staying
  // set.
  log::set_sink([logger = output->logger](const log::Event& event) {
    const auto level = to_spdlog(event.level);
    // Tested first so that a dropped event costs no formatting.
    if (!logger->should_log(level)) return;
    const std::string line = log::format(event);
    // Passed as a string view, the line is logged as it is; braces in it are not read as format
    // fields.
    logger->log(level, spdlog::string_view_t(line.data(), line.size()));
  });
  return {};
}

void stop_logging() {
  // The facade lets go of the logger before the flush; a second call finds no output and only
  // resets the sink again.
  log::set_sink({});
  if (auto& output = current_output(); output) {
    output->logger->flush();
    output.reset();
  }
}

void clear_progress_line_before_log_lines(bool on) {
  // Does nothing before start_logging, and each start begins with the plain pattern again.
  if (const auto& output = current_output(); output) {
    output->stderr_sink->set_pattern(on ? kProgressStderrPattern : kStderrPattern);
  }
}

}  // namespace korrin::driver
