#pragma once
// A recorded period read a day at a time. Opening it reads every timeline line once for its
// time, type and file only and keeps an index (a time per step, where each stretch's lines
// lie: a day, or a part of a day whose files are large); the steps of a stretch, and the data
// files they name, are read when that stretch is asked for and dropped when no one holds it,
// so a replay's memory is that of a stretch's work, not of the period's. A period is shared
// read-only: the replays of a sweep's threads ask it for the same days, and a day (or a data file)
// that one of them holds is not read again.

#include <date/date.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "korrin/clock.h"
#include "korrin/error.h"
#include "record/replay_sources.h"

namespace korrin::driver {

// The steps of one stretch, parsed, and what each needs from outside the timeline.
struct Stretch {
  std::size_t first = 0;  // the period's index of its first step
  std::vector<Step> steps;
  // One per step: what read_step_data read for it, or none for a step that needs no data or
  // lies after the period's `until`.
  std::vector<std::shared_ptr<const Result<StepData>>> data;
};

class Period {
 public:
  // Where a stretch lies: lines of one timeline file within one UTC day (of their steps'
  // times), a whole day unless its lines and files hold more than 64 MB, which is cut into
  // stretches of some 24 MB.
  struct Place {
    std::size_t part = 0;              // the file, in files()
    std::uint64_t begin = 0, end = 0;  // its lines' bytes in the file's text
    std::size_t line = 1;              // the file's line number of its first line
    std::size_t first = 0, count = 0;  // its steps
    bool recorded = false;             // a "recording" line of its file came before it
  };

  // Opens the periods or recordings of `dirs` in that order as one period (a recording's day
  // folders from `from` to `to`, inclusive, when given). Fails as load_recording does on a
  // folder that holds no timeline, on a line whose "at" or "type" is missing or unreadable or
  // whose time goes back, and when a folder starts before the one before ends. A line is
  // checked whole (its fields, its data file) when its stretch is read. The data of steps
  // after `until` is not read.
  [[nodiscard]] static Result<Period> open(const std::vector<std::filesystem::path>& dirs,
                                           std::optional<date::year_month_day> from = {},
                                           std::optional<date::year_month_day> to = {},
                                           std::optional<clock::WallTime> until = {});

  std::size_t size() const { return at_.size(); }
  clock::WallTime at(std::size_t step) const { return at_[step]; }
  // The timeline file of step `step`, as an index into files().
  std::size_t part(std::size_t step) const;
  const std::vector<std::filesystem::path>& files() const { return files_; }
  // The folder the data files of timeline `part` are named from.
  const std::filesystem::path& files_dir(std::size_t part) const { return files_dirs_[part]; }
  const std::vector<Place>& places() const { return places_; }
  bool recorded() const { return recorded_; }  // a recorder wrote a timeline of it
  const std::vector<std::string>& notes() const { return notes_; }

  // Stretch `k` (in places()): its lines read, checked and parsed, and its steps' data read,
  // each data file once while anyone holds it (a recording names files by content). Fails
  // naming the file and line on a line that is not a step; a data file that cannot be read
  // fails only its own step's entry. Safe to call from several threads; the last `keep`
  // stretches read stay held, so that replays a little behind one another share them.
  [[nodiscard]] Result<std::shared_ptr<const Stretch>> stretch(std::size_t k) const;
  void keep(std::size_t stretches) { keep_ = stretches; }

 private:
  struct Shared;
  Result<Stretch> read_stretch(std::size_t k) const;

  std::vector<std::filesystem::path> files_;
  std::vector<std::filesystem::path> files_dirs_;  // per file: the folder its names start in
  std::vector<clock::WallTime> at_;
  std::vector<Place> places_;
  bool recorded_ = false;
  std::vector<std::string> notes_;
  std::optional<clock::WallTime> until_;
  std::size_t keep_ = 0;
  std::shared_ptr<Shared> shared_;  // what the threads share: the stretches and files held
};

}  // namespace korrin::driver
