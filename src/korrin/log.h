#pragma once
// The core's structured logging facade: an event has a level, a target ("korrin::maker"),
// a message and named fields whose values arrive preformatted as text. The driver installs
// a sink that writes them out; tests install a capturing sink.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korrin::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// The lower-case name of a level ("info").
const char* level_name(Level level);

struct Field {
  std::string name;
  std::string value;

  bool operator==(const Field&) const = default;
};

struct Event {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  bool operator==(const Event&) const = default;
};

// Receives every emitted event; called under the facade's lock, one event at a time.
using Sink = std::function<void(const Event&)>;

// Hands `event` to the calling thread's sink (ScopedThreadSink) when it has one, else to the
// installed sink. Without one installed, events at Info and above go to standard error as
// "LEVEL target: message name=value ...".
void emit(Event event);

// Hands `event` to the installed sink (or standard error) whatever the calling thread's sink:
// for a thread's sink that passes events on.
void emit_to_process_sink(Event event);

// Shorthands for emit().
void info(std::string target, std::string message, std::vector<Field> fields = {});
void warn(std::string target, std::string message, std::vector<Field> fields = {});
void error(std::string target, std::string message, std::vector<Field> fields = {});
void debug(std::string target, std::string message, std::vector<Field> fields = {});

// Installs `sink` as the process-wide sink (an empty function restores the default);
// returns the previous one.
Sink set_sink(Sink sink);

// Routes the events emitted on the calling thread to `sink` for the guard's lifetime, past
// the process-wide sink, so that threads working side by side (the variants of a sweep) each
// log to a place of their own. `sink` is called on this thread alone and without the
// facade's lock; an empty one leaves the thread to the process-wide sink. Restores the
// thread's previous sink (or none) on destruction.
// REQUIRES: guards nest LIFO on their thread.
class ScopedThreadSink {
 public:
  explicit ScopedThreadSink(Sink sink);
  ~ScopedThreadSink();
  ScopedThreadSink(const ScopedThreadSink&) = delete;
  ScopedThreadSink& operator=(const ScopedThreadSink&) = delete;

 private:
  Sink sink_;
  const Sink* previous_;
};

// The default text form of an event, as the standard-error sink writes it.
std::string format(const Event& event);

// Warnings that outside input can repeat without end (a feed's unreadable messages, a
// listing's unreadable entries), sampled so that a flood of them cannot push the rest of a
// rotating log out: of each kind, the first `first` are logged as they come, later ones at
// most one per `every` of the process's monotonic clock (clock.h), that line carrying the
// field "suppressed": how many of the kind were left out since its line before. Every warning
// is counted, logged or not. Safe to use from several threads.
class SampledWarnings {
 public:
  SampledWarnings(std::string target, std::string message, std::uint64_t first = 5,
                  std::chrono::nanoseconds every = std::chrono::minutes(1));

  // Counts one warning of `kind` (a fixed text of the caller's, such as its reason; never
  // outside input, which would make every warning a kind of its own) and logs it with
  // `fields` when the sample takes it.
  void warn(std::string_view kind, std::vector<Field> fields = {});
  // Warnings counted so far, of every kind.
  std::uint64_t count() const;

 private:
  struct Kind {
    std::uint64_t count = 0;
    std::uint64_t suppressed = 0;  // since the kind's last line
    std::chrono::steady_clock::time_point last;
  };

  const std::string target_;
  const std::string message_;
  const std::uint64_t first_;
  const std::chrono::nanoseconds every_;
  mutable std::mutex mutex_;
  std::map<std::string, Kind, std::less<>> kinds_;
  std::uint64_t count_ = 0;
};

// Collects every event emitted during its lifetime; restores the previous sink after.
class CapturingSink {
 public:
  CapturingSink();
  ~CapturingSink();
  CapturingSink(const CapturingSink&) = delete;
  CapturingSink& operator=(const CapturingSink&) = delete;

  // A copy of the events captured so far, in emission order.
  std::vector<Event> events() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  Sink previous_;
};

}  // namespace korrin::log
