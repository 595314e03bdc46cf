#pragma once
// The progress of a command that ends with a summary (a replay's steps, a sweep's variants)
// on standard error: on a terminal one line redrawn in place, with the share done, the time
// so far and an estimate of the time left; elsewhere (a pipe, a file, a batch job's log) a
// plain line at most once a minute, so that a short run prints none.

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace korrin::driver {

using ProgressSeconds = std::chrono::duration<double>;

// Where a run stands.
struct ProgressState {
  std::size_t done = 0;                 // items done
  std::size_t total = 0;                // items in the whole run
  ProgressSeconds elapsed{0.0};         // real time since the run started
  std::optional<ProgressSeconds> left;  // the time left (time_left); absent when unknown yet
  std::string_view label;               // the last item done ("2026-07-16T12:00 scan")
};

// The time `left` items take at the pace of `done` items in `took`: took / done * left.
// Zero when none are left; absent when none were done yet.
std::optional<ProgressSeconds> time_left(std::size_t done, ProgressSeconds took, std::size_t left);

// A duration in whole seconds (rounded down) as "m:ss", from an hour on "h:mm:ss".
std::string duration_text(ProgressSeconds duration);

// The terminal's line, at most `width` bytes (the label cut to fit, left out when the rest
// fills the width, and the rest cut on a narrower terminal), `unit` naming the items:
//   [######              ] 120/367 steps in 0:03, ETA 0:07  2026-07-16T13:00 scan
// The ETA is "?" while the time left is unknown.
std::string progress_bar_line(const ProgressState& state, std::string_view unit, std::size_t width);

// The plain line off a terminal, `what` naming the run ("replay", "sweep"):
//   replay: 120/367 steps in 1:00, ETA 2:20  2026-07-16T13:00 scan
std::string progress_text_line(const ProgressState& state, std::string_view what,
                               std::string_view unit);

// Whether `out` is a terminal.
bool is_terminal(std::FILE* out);

// Draws a run's progress on `out`. Not safe to call from several threads at once.
class ProgressMeter {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // What the estimate of the time left goes by: the items' pace since the start (a sweep's
  // variants all start then), or since the first item done (a replay reads its whole period
  // before the first step, which says nothing of the steps' pace).
  enum class Pace { SinceStart, SinceFirstItem };

  // `terminal`: whether `out` is one (then its width is read; 80 when it cannot be).
  // `start`: when the run began.
  ProgressMeter(std::FILE* out, bool terminal, std::string what, std::string unit, Pace pace,
                Time start = std::chrono::steady_clock::now());

  // `done` of `total` items are done, `label` the last: draws when due().
  void update(std::size_t done, std::size_t total, std::string_view label,
              Time now = std::chrono::steady_clock::now());
  // Whether update() would draw now: on a terminal at most ten times a second and always at
  // the last item (whose line ends with a line end); elsewhere a minute after the start and
  // then a minute after the line before, never at the last item (the summary follows). For a
  // caller whose label costs something to make.
  bool due(std::size_t done, std::size_t total, Time now = std::chrono::steady_clock::now());
  // Draws the line whether due or not.
  void draw(std::size_t done, std::size_t total, std::string_view label,
            Time now = std::chrono::steady_clock::now());

 private:
  struct Mark {
    Time at;
    std::size_t done = 0;
  };

  std::FILE* out_;
  bool terminal_;
  std::string what_;
  std::string unit_;
  std::size_t width_ = 80;
  Time start_;
  std::optional<Mark> pace_from_;  // where the pace is measured from
  std::optional<Time> drawn_;      // when the line was last drawn or written
};

}  // namespace korrin::driver
