#include "record/period.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <nlohmann/json.hpp>

#include "korrin/store.h"
#include "record/recorder.h"

namespace korrin::driver {
namespace {

// The "at", "type" and "file" texts of a timeline line, read without building the line:
// parsing stops once those of its type are seen, which a recorder writes first. Anything else
// (another shape, a member of another type, a broken line) leaves the time or type unset, and
// the line is read whole.
class HeadOfLine : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::string> at, type, file;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool string(string_t& text) override {
    if (depth_ == 1 && key_ == Key::At) at = text;
    if (depth_ == 1 && key_ == Key::Type) type = text;
    if (depth_ == 1 && key_ == Key::File) file = text;
    key_ = Key::Other;
    // A data line names its file after its time and type, as a recorder writes it.
    return !(at && type && (file || !names_file(*type)));
  }
  bool start_object(std::size_t) override {
    key_ = Key::Other;
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) {
      key_ = name == "at"     ? Key::At
             : name == "type" ? Key::Type
             : name == "file" ? Key::File
                              : Key::Other;
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;  // not an object: read whole for its error
    key_ = Key::Other;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    at.reset();
    type.reset();
    return false;
  }

 private:
  enum class Key { Other, At, Type, File };
  static bool names_file(std::string_view type) {
    return type != "book" && type != "scan" && type != "settle" && type != "calibrate" &&
           type != "expire" && type != "resync" && type != "recording";
  }
  bool value() {
    key_ = Key::Other;
    return true;
  }
  int depth_ = 0;
  Key key_ = Key::Other;
};

// The time, type and data file (as the line names it) of a line when its head gives the
// time and type readably.
struct Head {
  clock::WallTime at;
  StepType type = StepType::Scan;
  std::string file;
};
std::optional<Head> head_of(std::string_view line) {
  HeadOfLine head;
  nlohmann::json::sax_parse(line, &head);
  if (!head.at || !head.type) return std::nullopt;
  const auto at = store::parse_timestamp(*head.at);
  const auto type = step_type(*head.type);
  if (!at || !type) return std::nullopt;
  return Head{*at, *type, head.file.value_or("")};
}

// About what reading the file `name` of a line (in `dir`, or resolved already) brings into
// memory: its size, the content's for a compressed file taken as eight times it. A name that
// is no file weighs nothing here; reading the line refuses it.
std::uint64_t data_weight(const std::filesystem::path& dir, const std::filesystem::path& name) {
  if (name.empty()) return 0;
  const std::filesystem::path file = name.has_root_path() ? name : dir / name;
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return 0;
  const auto ext = file.extension();
  return ext == ".gz" || ext == ".zst" ? 8 * size : size;
}

// The lines of a timeline file from byte `begin`, read a block at a time (a plain file may
// hold a month), or from a compressed file's text read whole (a closed day).
class LineSource {
 public:
  static Result<LineSource> open(const std::filesystem::path& path, std::uint64_t begin = 0,
                                 std::optional<std::uint64_t> end = std::nullopt) {
    LineSource source;
    source.offset_ = begin;
    source.end_ = end;
    if (path.extension() == ".zst") {
      auto text = read_data_file(path);
      if (!text) {
        return tl::unexpected(
            text.error().with_context(fmt::format("cannot read timeline {}", path.string())));
      }
      source.buffer_ = std::move(*text);
      source.at_ = std::min<std::size_t>(begin, source.buffer_.size());
      source.whole_ = true;
      return source;
    }
    source.file_.open(path, std::ios::binary);
    if (!source.file_) {
      return fail(ErrorKind::NotFound,
                  fmt::format("cannot read timeline {}: cannot open it", path.string()));
    }
    source.file_.seekg(static_cast<std::streamoff>(begin));
    return source;
  }

  struct Line {
    std::string_view text;
    std::uint64_t begin = 0, end = 0;  // its bytes, the line end included
    bool last = false;                 // no line end follows it
  };

  // The next line; none at the end (of the file, or of the range asked for).
  std::optional<Line> next() {
    if (end_ && offset_ >= *end_) return std::nullopt;
    std::size_t newline = buffer_.find('\n', at_);
    while (newline == std::string::npos && !whole_ && fill()) newline = buffer_.find('\n', at_);
    if (at_ >= buffer_.size()) return std::nullopt;
    Line line;
    line.begin = offset_;
    line.last = newline == std::string::npos;
    const std::size_t stop = line.last ? buffer_.size() : newline;
    line.text = std::string_view(buffer_).substr(at_, stop - at_);
    const std::size_t consumed = stop - at_ + (line.last ? 0 : 1);
    at_ += consumed;
    offset_ += consumed;
    line.end = offset_;
    return line;
  }

 private:
  // Reads the next block after what is unread; false at the file's end.
  bool fill() {
    buffer_.erase(0, at_);
    at_ = 0;
    constexpr std::size_t kBlock = std::size_t{1} << 22;
    std::size_t want = kBlock;
    if (end_) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *end_ - read_to()));
    if (want == 0 || !file_) return false;
    const std::size_t had = buffer_.size();
    buffer_.resize(had + want);
    file_.read(buffer_.data() + had, static_cast<std::streamsize>(want));
    buffer_.resize(had + static_cast<std::size_t>(file_.gcount()));
    return buffer_.size() > had;
  }
  // The file offset just past the buffer's bytes.
  std::uint64_t read_to() const { return offset_ + (buffer_.size() - at_); }

  std::ifstream file_;
  std::string buffer_;
  std::size_t at_ = 0;        // the next unread byte of the buffer
  std::uint64_t offset_ = 0;  // its offset in the file's text
  std::optional<std::uint64_t> end_;
  bool whole_ = false;
};

date::sys_days day_of(clock::WallTime at) { return date::floor<date::days>(at); }

// A day whose lines and data files hold at most kDayBytes is one stretch (a day of 40
// events holds about 35 MB); a bigger one is cut into stretches of at most kStretchBytes
// (one that starts with a bigger line or file holds it alone), so that a stretch's steps and
// parsed files, and the next one read ahead, stay within a few hundred MB: a day of 500
// events' listings is some 25 stretches. Whole days keep the reading ahead even: a stretch
// of a few files and few jobs leaves the replay waiting for the next one.
constexpr std::uint64_t kDayBytes = std::uint64_t{64} << 20;
constexpr std::uint64_t kStretchBytes = std::uint64_t{24} << 20;

// Joins the stretches from `first` on (one day's) into one.
void join_places(std::vector<Period::Place>& places, std::size_t first) {
  if (places.size() - first < 2) return;
  Period::Place& into = places[first];
  into.end = places.back().end;
  for (std::size_t k = first + 1; k < places.size(); ++k) into.count += places[k].count;
  places.resize(first + 1);
}

}  // namespace

struct Period::Shared {
  struct Entry {
    std::weak_ptr<const Stretch> held;
    bool reading = false;
  };
  std::mutex mutex;
  std::condition_variable read;
  std::vector<Entry> stretches;
  std::deque<std::shared_ptr<const Stretch>> kept;
  // A file named by several steps is read once while one of them is held; the key holds the
  // recorded hash too, which each step checks.
  std::map<std::tuple<StepType, std::filesystem::path, std::string>,
           std::weak_ptr<const Result<StepData>>>
      files;
};

Result<Period> Period::open(const std::vector<std::filesystem::path>& dirs,
                            std::optional<date::year_month_day> from,
                            std::optional<date::year_month_day> to,
                            std::optional<clock::WallTime> until) {
  Period period;
  period.until_ = until;
  for (const auto& dir : dirs) {
    auto files = timeline_files(dir, from, to);
    if (!files) return tl::unexpected(files.error());
    const std::size_t before = period.at_.size();
    bool first_of_folder = true;
    const std::filesystem::path& files_dir = dir;  // a period's files, or a recording's
    for (const std::filesystem::path& path : *files) {
      const std::size_t part = period.files_.size();
      period.files_.push_back(path);
      period.files_dirs_.push_back(files_dir);
      auto source = LineSource::open(path);
      if (!source) return tl::unexpected(source.error());
      bool recorded = false;
      std::size_t number = 0;
      std::uint64_t place_weight = 0;  // the bytes of the last stretch's lines and files
      std::uint64_t day_weight = 0;    // and of its day's
      std::size_t day_first = 0;       // the day's first stretch
      const auto end_day = [&] {
        if (day_weight <= kDayBytes) join_places(period.places_, day_first);
      };
      std::optional<clock::WallTime> last_in_file;
      while (auto line = source->next()) {
        ++number;
        if (line->text.find_first_not_of(" \t\r") == std::string_view::npos) continue;
        // A last line without its end may be a recorder's line cut short: read it whole.
        auto head = line->last ? std::nullopt : head_of(line->text);
        std::uint64_t weight = line->end - line->begin;
        if (head) {
          weight += data_weight(files_dir, head->file);
        } else {
          TimelineLines whole(path, files_dir, recorded);
          auto step = whole.read(line->text, number, line->last);
          if (!step) return tl::unexpected(step.error());
          for (const std::string& note : whole.notes()) period.notes_.push_back(note);
          if (!*step) break;  // cut short, and noted
          head = Head{(*step)->at, (*step)->type, {}};
          weight += data_weight(files_dir, (*step)->file);
        }
        const clock::WallTime at = head->at;
        const StepType type = head->type;
        if (last_in_file && at < *last_in_file) {
          return fail(ErrorKind::InvalidInput, fmt::format("{}:{}: time goes back from the line "
                                                           "before",
                                                           path.string(), number));
        }
        if (!last_in_file && !period.at_.empty() && at < period.at_.back()) {
          if (first_of_folder && before > 0) {
            return fail(ErrorKind::InvalidInput,
                        fmt::format("{} starts before {} ends: periods are replayed in time order",
                                    dir.string(), dirs.front().string()));
          }
          return fail(
              ErrorKind::InvalidInput,
              fmt::format("{}:{}: time goes back from the day before", path.string(), number));
        }
        first_of_folder = false;
        // A new stretch at each UTC day, at each file, and where a day's lines and files
        // would bring more than kStretchBytes into memory.
        const bool new_day = !last_in_file || day_of(at) != day_of(*last_in_file);
        if (new_day && last_in_file) end_day();
        if (new_day || place_weight + weight > kStretchBytes) {
          if (new_day) {
            day_first = period.places_.size();
            day_weight = 0;
          }
          period.places_.push_back(
              {part, line->begin, line->end, number, period.at_.size(), 0, recorded});
          place_weight = 0;
        }
        place_weight += weight;
        day_weight += weight;
        Place& place = period.places_.back();
        place.end = line->end;
        ++place.count;
        period.at_.push_back(at);
        last_in_file = at;
        if (type == StepType::Recording) recorded = true;
      }
      if (last_in_file) end_day();
      period.recorded_ = period.recorded_ || recorded;
      if (!last_in_file) {
        return fail(ErrorKind::InvalidInput, fmt::format("{}: no steps", path.string()));
      }
    }
  }
  period.shared_ = std::make_shared<Shared>();
  period.shared_->stretches.resize(period.places_.size());
  return period;
}

std::size_t Period::part(std::size_t step) const {
  const auto it = std::upper_bound(places_.begin(), places_.end(), step,
                                   [](std::size_t i, const Place& p) { return i < p.first; });
  return std::prev(it)->part;
}

Result<Stretch> Period::read_stretch(std::size_t k) const {
  const Place& place = places_[k];
  const std::filesystem::path& path = files_[place.part];
  auto source = LineSource::open(path, place.begin, place.end);
  if (!source) return tl::unexpected(source.error());
  TimelineLines lines(path, files_dirs_[place.part], place.recorded);
  Stretch stretch;
  stretch.first = place.first;
  stretch.steps.reserve(place.count);
  std::size_t number = place.line;
  while (auto line = source->next()) {
    auto step = lines.read(line->text, number++, false);
    if (!step) return tl::unexpected(step.error());
    if (!*step) continue;
    (*step)->part = place.part;
    stretch.steps.push_back(std::move(**step));
  }
  if (stretch.steps.size() != place.count) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("{}: changed while it was replayed ({} steps from line {}, not {})",
                            path.string(), stretch.steps.size(), place.line, place.count));
  }
  stretch.data.resize(stretch.steps.size());
  for (std::size_t i = 0; i < stretch.steps.size(); ++i) {
    const Step& step = stretch.steps[i];
    if (!needs_data(step) || (until_ && step.at > *until_)) continue;
    const bool has_file = !step.file.empty() && !step.error && !step.none;
    if (!has_file) {
      stretch.data[i] = std::make_shared<const Result<StepData>>(read_step_data(step));
      continue;
    }
    const auto key = std::tuple{step.type, step.file, step.sha256};
    {
      std::lock_guard lock(shared_->mutex);
      if (auto held = shared_->files[key].lock()) {
        stretch.data[i] = std::move(held);
        continue;
      }
    }
    auto data = std::make_shared<const Result<StepData>>(read_step_data(step));
    std::lock_guard lock(shared_->mutex);
    shared_->files[key] = data;
    stretch.data[i] = std::move(data);
  }
  return stretch;
}

Result<std::shared_ptr<const Stretch>> Period::stretch(std::size_t k) const {
  Shared& shared = *shared_;
  std::unique_lock lock(shared.mutex);
  Shared::Entry& entry = shared.stretches[k];
  shared.read.wait(lock, [&] { return !entry.reading; });
  if (auto held = entry.held.lock()) return held;
  entry.reading = true;
  lock.unlock();
  auto read = read_stretch(k);
  lock.lock();
  entry.reading = false;
  shared.read.notify_all();
  if (!read) return tl::unexpected(read.error());
  auto out = std::make_shared<const Stretch>(std::move(*read));
  entry.held = out;
  if (keep_ > 0) {
    shared.kept.push_back(out);
    while (shared.kept.size() > keep_) shared.kept.pop_front();
  }
  // Files no stretch holds any more are forgotten.
  std::erase_if(shared.files, [](const auto& file) { return file.second.expired(); });
  return out;
}

}  // namespace korrin::driver
