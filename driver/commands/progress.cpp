/*
 * Formats and paces a run's progress, as a bar redrawn in place on a terminal and as occasional
 * plain lines elsewhere. An update first asks due() whether enough time has passed, then draw()
 * works out the time left and writes the line. Both share the time of the last drawing and the
 * mark from which the pace is measured, which whichever runs first sets if the constructor did
 * not.
 */
#include "commands/progress.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

namespace korrin::driver {
namespace {

constexpr std::size_t kBarWidth = 20;
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
constexpr auto kLineEvery = std::chrono::minutes(1);

// "120/367 steps in 0:03, ETA 0:07"
std::string counts(const ProgressState& state, std::string_view unit) {
  return fmt::format("{}/{} {} in {}, ETA {}", state.done, state.total, unit,
                     duration_text(state.elapsed), state.left ? duration_text(*state.left) : "?");
}

// The first `bytes` bytes of `text`, not cutting a UTF-8 character in two.
std::string_view cut(std::string_view text, std::size_t bytes) {
  // Past this check text[bytes] exists and is the first byte left out. While it is a continuation
  // byte the cut moves back, so a two-byte character cut at 1 is dropped whole.
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return text.substr(0, bytes);
}

}  // namespace

std::optional<ProgressSeconds> time_left(std::size_t done, ProgressSeconds took, std::size_t left) {
  // Tested before `done`, so a run whose first item is also its last shows 0:00 and not "?".
  if (left == 0) return ProgressSeconds(0.0);
  if (done == 0) return std::nullopt;
  return took / static_cast<double>(done) * static_cast<double>(left);
}

std::string duration_text(ProgressSeconds duration) {
  // Negative durations become zero; 3725.9 seconds become 3725, shown as 1:02:05.
  const auto seconds = duration.count() > 0.0 ? static_cast<long long>(duration.count()) : 0LL;
  const long long h = seconds / 3600, m = seconds % 3600 / 60, s = seconds % 60;
  if (h > 0) return fmt::format("{}:{:02}:{:02}", h, m, s);
  return fmt::format("{}:{:02}", m, s);
}

std::string progress_bar_line(const ProgressState& state, std::string_view unit,
                              std::size_t width) {
  // Clamping `done` keeps the padding below from wrapping around, and an empty run shows a full
  // bar. For 120 of 367, 2400 / 367 gives 6 marks.
  const std::size_t filled =
      state.total == 0 ? kBarWidth : std::min(state.done, state.total) * kBarWidth / state.total;
  std::string line = fmt::format("[{}{}] {}", std::string(filled, '#'),
                                 std::string(kBarWidth - filled, ' '), counts(state, unit));
  constexpr std::string_view kGap = "  ";
  // The strict comparison leaves at least one byte for the label after the gap.
  if (!state.label.empty() && line.size() + kGap.size() < width) {
    line += kGap;
    line += cut(state.label, width - line.size());
  }
  // The counts are ASCII: cut anywhere.
  if (line.size() > width) line.resize(width);
  return line;
}

std::string progress_text_line(const ProgressState& state, std::string_view what,
                               std::string_view unit) {
  std::string line = fmt::format("{}: {}", what, counts(state, unit));
  if (!state.label.empty()) line += fmt::format("  {}", state.label);
  return line;
}

bool is_terminal(std::FILE* out) { return ::isatty(::fileno(out)) == 1; }

ProgressMeter::ProgressMeter(std::FILE* out, bool terminal, std::string what, std::string unit,
                             Pace pace, Time start)
    : out_(out),
      terminal_(terminal),
      what_(std::move(what)),
      unit_(std::move(unit)),
      start_(start) {
  // For the other pace the mark stays unset until the first call of due() or draw().
  if (pace == Pace::SinceStart) pace_from_ = Mark{start, 0};
  winsize size{};
  if (terminal_ && ::ioctl(::fileno(out_), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
    width_ = size.ws_col;
}

void ProgressMeter::update(std::size_t done, std::size_t total, std::string_view label, Time now) {
  if (due(done, total, now)) draw(done, total, label, now);
}

bool ProgressMeter::due(std::size_t done, std::size_t total, Time now) {
  // Set even when nothing is drawn, so the pace counts from the first call and not from the first
  // line.
  if (!pace_from_) pace_from_ = Mark{now, done};
  const bool last = done >= total;
  if (terminal_) return last || !drawn_ || now - *drawn_ >= kRedrawEvery;
  // The first line is timed from the start: a call at 0:59 prints nothing, one at 1:00 does, and
  // the next line waits until 2:00.
  return !last && now >= (drawn_ ? *drawn_ : start_) + kLineEvery;
}

void ProgressMeter::draw(std::size_t done, std::size_t total, std::string_view label, Time now) {
  if (!pace_from_) pace_from_ = Mark{now, done};
  // Items finished before the mark are left out. With the mark at 1 item and 5 of 10 done 8
  // seconds later, 4 items took 2 seconds each, so the 5 left need 10 seconds.
  const std::size_t paced = done > pace_from_->done ? done - pace_from_->done : 0;
  const ProgressState state{done, total, now - start_,
                            time_left(paced, now - pace_from_->at, total > done ? total - done : 0),
                            label};
  if (terminal_) {
    // One column short of the width: a line filling the last column wraps on some terminals,
    // and the next "\r" would then redraw only its second row.
    const std::string line = progress_bar_line(state, unit_, width_ > 1 ? width_ - 1 : width_);
    // The escape sequence erases what a longer earlier line left to the right.
    std::fprintf(out_, "\r%s\033[K%s", line.c_str(), done >= total ? "\n" : "");
  } else {
    std::fprintf(out_, "%s\n", progress_text_line(state, what_, unit_).c_str());
  }
  std::fflush(out_);
  // A direct call of draw() also postpones the next line that update() would write.
  drawn_ = now;
}

}  // namespace korrin::driver
