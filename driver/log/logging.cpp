/*
 * Writes log events as text lines to standard error and, if a file is set, to a rotating log file
 * as well. start_logging builds the output, stores it in current_output() and installs the sink
 * that events pass through; stop_logging takes both away. The calls that adjust standard error act
 * on that shared output, so they do nothing before start_logging or after stop_logging. A
 * ThreadLogFile has a logger of its own, but copies the level and the per-item rule from the
 * shared output when opened, so later changes do not reach it.
 */
#include "log/logging.h"

#include <spdlog/common.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>

namespace korrin::driver {
namespace {

// The facade's text is the whole line: spdlog adds nothing on standard error.
constexpr const char* kStderrPattern = "%v";
// Returns to the first column and erases to the end of the line, so that a log line replaces a
// progress bar drawn there instead of being appended to it.
constexpr const char* kProgressStderrPattern = "\r\033[K%v";
// The "Z" is literal text: it is true only because each formatter built from this pattern is given
// pattern_time_type::utc.
constexpr const char* kFilePattern = "%Y-%m-%dT%H:%M:%S.%eZ %v";

struct LevelName {
  const char* name;
  spdlog::level::level_enum level;
  std::optional<log::Level> facade;  // none for "off"
};

// The order here is the order log_level_names() returns. The error text in start_logging spells
// the names out by hand, so a change here needs one there.
constexpr std::array<LevelName, 6> kLevels{{{"trace", spdlog::level::trace, log::Level::Trace},
                                            {"debug", spdlog::level::debug, log::Level::Debug},
                                            {"info", spdlog::level::info, log::Level::Info},
                                            {"warn", spdlog::level::warn, log::Level::Warn},
                                            {"error", spdlog::level::err, log::Level::Error},
                                            {"off", spdlog::level::off, std::nullopt}}};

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

// Both target and message must match exactly; a message with varying text in it would not be
// recognised.
bool is_per_item(const log::Event& event) {
  const auto& items = per_item_events();
  return std::any_of(items.begin(), items.end(), [&](const PerItemEvent& e) {
    return event.target == e.target && event.message == e.message;
  });
}

// `event` as it is written: a per-item event at debug when the rule is on.
const log::Event& as_written(const log::Event& event, bool per_item_debug, log::Event& moved) {
  // The result refers either to the caller's event or to its `moved`, so both must outlive its
  // use. The event is copied only when it is actually demoted.
  if (!per_item_debug || event.level != log::Level::Info || !is_per_item(event)) return event;
  moved = event;
  moved.level = log::Level::Debug;
  return moved;
}

// The running output: the logger the installed sink writes to, its standard-error sink,
// whose pattern a progress bar switches and whose level a summary command raises, and the
// rules a thread's own log file takes over.
struct Output {
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<spdlog::sinks::stderr_sink_mt> stderr_sink;
  std::optional<log::Level> level = log::Level::Info;  // none: "off"
  bool level_asked = false;
  // Atomic because use_summary_output may set it while the sink is reading it on another thread.
  std::atomic<bool> per_item_debug{false};
};

std::shared_ptr<Output>& current_output() {
  static std::shared_ptr<Output> output;
  return output;
}

void write_line(spdlog::logger& logger, const log::Event& event) {
  const std::string line = log::format(event);
  logger.log(to_spdlog(event.level), spdlog::string_view_t(line.data(), line.size()));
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

const std::vector<PerItemEvent>& per_item_events() {
  static const std::vector<PerItemEvent> events = {
      {"korrin::maker", "opened conservative maker simulation"},
  };
  return events;
}

Result<void> start_logging(const LogSetup& setup) {
  const auto known = std::find_if(kLevels.begin(), kLevels.end(),
                                  [&](const LevelName& l) { return setup.level == l.name; });
  if (known == kLevels.end()) {
    return fail(ErrorKind::InvalidInput,
                "unknown log level '" + setup.level + "' (trace, debug, info, warn, error or off)");
  }
  // The output is built in full before it is installed, so a file that cannot be opened leaves the
  // previous sink and output in place.
  auto output = std::make_shared<Output>();
  output->level = known->facade;
  output->level_asked = setup.level_asked;
  output->stderr_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  output->stderr_sink->set_pattern(kStderrPattern);
  std::vector<spdlog::sink_ptr> sinks{output->stderr_sink};
  if (setup.file) {
    try {
      auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          setup.file->string(), setup.file_max_bytes, setup.file_backups);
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
  // The sink holds its own reference to the output, which therefore stays alive for as long as the
  // sink does, even once current_output() is reset.
  log::set_sink([output](const log::Event& event) {
    if (!output->logger->should_log(to_spdlog(event.level))) return;
    log::Event moved;
    const log::Event& written = as_written(event, output->per_item_debug, moved);
    // Checked a second time because as_written may have lowered the level: at "info" with the
    // per-item rule on, a per-item event passes the first check as info, becomes debug and is
    // dropped here.
    if (!output->logger->should_log(to_spdlog(written.level))) return;
    write_line(*output->logger, written);
  });
  return {};
}

void stop_logging() {
  // The sink is removed before the flush, so that new events stop being sent to this logger first.
  log::set_sink({});
  if (auto& output = current_output(); output) {
    output->logger->flush();
    output.reset();
  }
}

void use_summary_output() {
  const auto& output = current_output();
  if (!output) return;
  output->per_item_debug = true;
  // Only the standard-error sink is raised, not the logger: at the default level an info line
  // still reaches the log file, while standard error shows warnings and errors. A level the user
  // asked for is left as it is.
  if (!output->level_asked) output->stderr_sink->set_level(spdlog::level::warn);
}

void clear_progress_line_before_log_lines(bool on) {
  if (const auto& output = current_output(); output) {
    output->stderr_sink->set_pattern(on ? kProgressStderrPattern : kStderrPattern);
  }
}

Result<std::unique_ptr<ThreadLogFile>> ThreadLogFile::open(const std::filesystem::path& path,
                                                           const log::Event& first) {
  std::unique_ptr<ThreadLogFile> log(new ThreadLogFile());
  if (const auto& output = current_output(); output) {
    log->level_ = output->level;
    log->per_item_debug_ = output->per_item_debug;
  }
  try {
    // `true` truncates an existing file. The _st sink takes no lock, so lines must not be written
    // from two threads at once.
    auto file = std::make_shared<spdlog::sinks::basic_file_sink_st>(path.string(), true);
    file->set_formatter(
        std::make_unique<spdlog::pattern_formatter>(kFilePattern, spdlog::pattern_time_type::utc));
    log->logger_ = std::make_shared<spdlog::logger>("korrin-thread", std::move(file));
  } catch (const spdlog::spdlog_ex& e) {
    return fail(ErrorKind::Io, "cannot open the log file " + path.string() + ": " + e.what());
  }
  // The level is applied here, so that the first line passes whatever it is.
  log->logger_->set_level(spdlog::level::trace);
  // Lines below warn may stay buffered until a warning, an error or the destructor flushes them.
  log->logger_->flush_on(spdlog::level::warn);
  // Written directly rather than through write(), so it appears even when the level is "off" and
  // is never counted in problems_.
  write_line(*log->logger_, first);
  // The route keeps a plain pointer; it stays valid when the unique_ptr is moved, since the object
  // itself does not move.
  log->route_.emplace([raw = log.get()](const log::Event& event) { raw->write(event); });
  return log;
}

ThreadLogFile::~ThreadLogFile() {
  // The route goes first, so that no event is sent to write() while the members it uses are being
  // destroyed.
  route_.reset();
  if (logger_) logger_->flush();
}

void ThreadLogFile::write(const log::Event& event) {
  log::Event moved;
  const log::Event& written = as_written(event, per_item_debug_, moved);
  // No level means "off" and drops everything. Dropped events are not counted either: at "error",
  // a warning leaves problems_ unchanged.
  if (!level_ || written.level < *level_) return;
  if (written.level >= log::Level::Warn) ++problems_;
  write_line(*logger_, written);
}

}  // namespace korrin::driver
