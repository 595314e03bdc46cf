#pragma once
// The core's structured logging facade: an event has a level, a target ("korrin::maker"),
// a message and named fields whose values arrive preformatted as text. The driver installs
// a sink that writes them out; tests install a capturing sink.

#include <functional>
#include <mutex>
#include <string>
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

// Hands `event` to the installed sink. Without one installed, events at Info and above go
// to standard error as "LEVEL target: message name=value ...".
void emit(Event event);

// Shorthands for emit().
void info(std::string target, std::string message, std::vector<Field> fields = {});
void warn(std::string target, std::string message, std::vector<Field> fields = {});
void error(std::string target, std::string message, std::vector<Field> fields = {});
void debug(std::string target, std::string message, std::vector<Field> fields = {});

// Installs `sink` as the process-wide sink (an empty function restores the default);
// returns the previous one.
Sink set_sink(Sink sink);

// The default text form of an event, as the standard-error sink writes it.
std::string format(const Event& event);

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
