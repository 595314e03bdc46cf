/*
 * Routes each log event to one of two places: the sink that a live guard has set for the calling
 * thread, or a single process-wide sink shared through a mutex. The level shorthands all go
 * through emit(), which makes that choice. Rate-limited warnings join the same path once their own
 * counters let them through. Capturing works by swapping the process-wide sink, so events that a
 * thread's own sink takes are not captured.
 */
#include "korrin/log.h"

#include <cstdio>

#include "korrin/clock.h"

namespace korrin::log {
namespace {

struct State {
  // Held while the sink runs, not just while it is read. It is not recursive, so an installed sink
  // must not call set_sink() or emit_to_process_sink() on the same thread.
  std::mutex mutex;
  Sink sink;
};

State& state() {
  // Built on first use, so code that logs during static initialisation finds it ready.
  static State s;
  return s;
}

// The calling thread's sink, when a ScopedThreadSink is alive on it.
thread_local const Sink* thread_sink = nullptr;

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "trace";
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
  }
  return "info";
}

std::string format(const Event& event) {
  std::string out = level_name(event.level);
  // Valid only for the letters a to z, which is all that level_name() returns.
  for (char& c : out) c = static_cast<char>(c - 'a' + 'A');
  out += ' ';
  out += event.target;
  out += ": ";
  out += event.message;
  for (const Field& field : event.fields) {
    out += ' ';
    out += field.name;
    out += '=';
    out += field.value;
  }
  return out;
}

void emit(Event event) {
  // An empty inner guard sends events to the process-wide sink, not to an outer guard's sink.
  if (thread_sink != nullptr && *thread_sink) {
    (*thread_sink)(event);
    return;
  }
  emit_to_process_sink(std::move(event));
}

void emit_to_process_sink(Event event) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.sink) {
    s.sink(event);
  } else if (event.level >= Level::Info) {
    std::fprintf(stderr, "%s\n", format(event).c_str());
  }
}

void info(std::string target, std::string message, std::vector<Field> fields) {
  emit({Level::Info, std::move(target), std::move(message), std::move(fields)});
}
void warn(std::string target, std::string message, std::vector<Field> fields) {
  emit({Level::Warn, std::move(target), std::move(message), std::move(fields)});
}
void error(std::string target, std::string message, std::vector<Field> fields) {
  emit({Level::Error, std::move(target), std::move(message), std::move(fields)});
}
void debug(std::string target, std::string message, std::vector<Field> fields) {
  emit({Level::Debug, std::move(target), std::move(message), std::move(fields)});
}

Sink set_sink(Sink sink) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Emission holds the same mutex, so once this returns no call into the old sink is still
  // running.
  std::swap(s.sink, sink);
  return sink;
}

ScopedThreadSink::ScopedThreadSink(Sink sink) : sink_(std::move(sink)), previous_(thread_sink) {
  thread_sink = &sink_;
}

ScopedThreadSink::~ScopedThreadSink() { thread_sink = previous_; }

SampledWarnings::SampledWarnings(std::string target, std::string message, std::uint64_t first,
                                 std::chrono::nanoseconds every)
    : target_(std::move(target)), message_(std::move(message)), first_(first), every_(every) {}

void SampledWarnings::warn(std::string_view kind, std::vector<Field> fields) {
  const auto now = clock::mono_now();
  {
    std::lock_guard lock(mutex_);
    ++count_;
    auto it = kinds_.find(kind);
    if (it == kinds_.end()) it = kinds_.emplace(std::string(kind), Kind{}).first;
    Kind& k = it->second;
    ++k.count;
    // With first 5 and every one minute, warnings 1 to 5 are logged plainly. A sixth 10 seconds
    // later is suppressed, and one 70 seconds after the fifth is logged with suppressed=1.
    if (k.count > first_) {
      if (now - k.last < every_) {
        ++k.suppressed;
        return;
      }
      fields.push_back({"suppressed", std::to_string(k.suppressed)});
      k.suppressed = 0;
    }
    k.last = now;
  }
  // Emitted outside the lock: the sink may log in turn.
  log::warn(target_, message_, std::move(fields));
}

std::uint64_t SampledWarnings::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

CapturingSink::CapturingSink() {
  previous_ = set_sink([this](const Event& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  });
}

// Runs before the members are destroyed, so the lambda never touches a dead events_.
CapturingSink::~CapturingSink() { set_sink(std::move(previous_)); }

std::vector<Event> CapturingSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

}  // namespace korrin::log
