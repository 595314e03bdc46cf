// The progress of a replay or a sweep: the line's text, the estimate of the time left, and
// when the meter draws on a terminal and off one.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands/progress.h"

namespace korrin::driver {
namespace {

using namespace std::chrono_literals;
using Seconds = ProgressSeconds;

TEST(Progress, TimeLeftAndDurationsInWholeSeconds) {
  EXPECT_FALSE(time_left(0, 5s, 10));
  EXPECT_EQ(time_left(0, 5s, 0), Seconds(0.0));
  EXPECT_EQ(time_left(4, 2s, 6), Seconds(3.0));
  struct Case {
    double seconds;
    const char* text;
  };
  const Case cases[] = {{0.0, "0:00"},       {59.9, "0:59"},      {61.0, "1:01"}, {3599.0, "59:59"},
                        {3600.0, "1:00:00"}, {3725.5, "1:02:05"}, {-4.0, "0:00"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(duration_text(Seconds(c.seconds)), c.text);
  }
}

TEST(Progress, BarLineFitsTheWidthCuttingTheLabelFirst) {
  struct Case {
    const char* name;
    ProgressState state;
    std::size_t width;
    std::string want;
  };
  const Case cases[] = {
      {"nothing done yet",
       {0, 367, Seconds(0.4), std::nullopt, "2026-07-16T11:00 fees"},
       79,
       "[                    ] 0/367 steps in 0:00, ETA ?  2026-07-16T11:00 fees"},
      {"halfway",
       {5, 10, Seconds(3.0), Seconds(3.0), "v"},
       79,
       "[##########          ] 5/10 steps in 0:03, ETA 0:03  v"},
      {"all done, over an hour",
       {10, 10, Seconds(3725.0), Seconds(0.0), ""},
       79,
       "[####################] 10/10 steps in 1:02:05, ETA 0:00"},
      {"label cut to the width",
       {1, 4, Seconds(1.0), Seconds(3.0), "kelly_fraction=0.1 driver.trend_cash_usd=2.0"},
       60,
       "[#####               ] 1/4 steps in 0:01, ETA 0:03  kelly_fr"},
      {"no room for the label",
       {1, 4, Seconds(1.0), Seconds(3.0), "kelly_fraction=0.1"},
       51,
       "[#####               ] 1/4 steps in 0:01, ETA 0:03"},
      {"a terminal narrower than the counts",
       {1, 4, Seconds(1.0), Seconds(3.0), "kelly_fraction=0.1"},
       40,
       "[#####               ] 1/4 steps in 0:01"},
      // "é" is two bytes: a cut between them would leave half a character.
      {"a character is not cut in two",
       {1, 4, Seconds(1.0), Seconds(3.0), "ééé"},
       55,
       "[#####               ] 1/4 steps in 0:01, ETA 0:03  é"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = progress_bar_line(c.state, "steps", c.width);
    EXPECT_EQ(line, c.want);
    EXPECT_LE(line.size(), c.width);
  }
  EXPECT_EQ(progress_text_line({3, 8, Seconds(61.0), Seconds(101.0), "v"}, "sweep", "variants"),
            "sweep: 3/8 variants in 1:01, ETA 1:41  v");
}

// What a meter writes, read back from memory.
class Written {
 public:
  Written() : file_(open_memstream(&data_, &size_)) {}
  ~Written() {
    std::fclose(file_);
    std::free(data_);
  }
  Written(const Written&) = delete;
  Written& operator=(const Written&) = delete;
  std::FILE* file() const { return file_; }
  std::string text() {
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

TEST(ProgressMeter, OnATerminalRedrawsOneLineAtMostTenTimesASecondAndEndsIt) {
  Written out;
  const ProgressMeter::Time start{};
  ProgressMeter meter(out.file(), true, "replay", "steps", ProgressMeter::Pace::SinceStart, start);
  meter.update(1, 4, "a", start + 1s);
  meter.update(2, 4, "b", start + 1s + 50ms);  // too soon after the line before
  meter.update(3, 4, "c", start + 2s);
  meter.update(4, 4, "d", start + 2s + 10ms);  // the last is always drawn
  EXPECT_EQ(out.text(),
            "\r[#####               ] 1/4 steps in 0:01, ETA 0:03  a\033[K"
            "\r[###############     ] 3/4 steps in 0:02, ETA 0:00  c\033[K"
            "\r[####################] 4/4 steps in 0:02, ETA 0:00  d\033[K\n");
}

TEST(ProgressMeter, OffATerminalWritesALineAMinuteAndNoneForTheLastItem) {
  Written out;
  const ProgressMeter::Time start{};
  // The pace from the first item: the minute before it went on reading the period.
  ProgressMeter meter(out.file(), false, "replay", "steps", ProgressMeter::Pace::SinceFirstItem,
                      start);
  meter.update(1, 100, "a", start + 50s);
  meter.update(2, 100, "b", start + 60s);   // a minute after the start: 1 step in 10 s
  meter.update(3, 100, "c", start + 100s);  // less than a minute after the line before
  meter.update(5, 100, "e", start + 130s);  // 4 steps in 80 s
  meter.update(100, 100, "z", start + 900s);
  EXPECT_EQ(out.text(),
            "replay: 2/100 steps in 1:00, ETA 16:20  b\n"
            "replay: 5/100 steps in 2:10, ETA 31:40  e\n");

  Written quick;
  ProgressMeter short_run(quick.file(), false, "sweep", "variants", ProgressMeter::Pace::SinceStart,
                          start);
  for (std::size_t i = 1; i <= 8; ++i) short_run.update(i, 8, "v", start + i * 1s);
  EXPECT_EQ(quick.text(), "");
}

}  // namespace
}  // namespace korrin::driver
