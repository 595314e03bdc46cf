/*
 * Turns timeline lines into steps and answers the jobs' source calls from what those steps hold. A
 * line is first checked for its shape alone, then gets its file path, line number and time order
 * checked, and its file is read, hashed and decoded in a separate stage. Applying the result to
 * ReplaySources replaces the current answer for that listing, station, slug or table, and the
 * source methods look answers up there. Steps must therefore be applied in timeline order: an
 * answer stands until a later step for the same thing replaces it.
 */
#include "record/replay_sources.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "feed/feed.h"
#include "korrin/json_text.h"
#include "korrin/log.h"
#include "korrin/store.h"
#include "record/recorder.h"
#include "sources/fetch.h"
#include "sources/files.h"
#include "sources/listing.h"
#include "sources/live_sources.h"

namespace korrin::driver {
namespace {

using nlohmann::json;

// One row of the table that ties a step type to its spelling in a timeline line.
struct TypeName {
  const char* name;
  StepType type;
};
// Read in both directions: read_step and step_type go from name to type, step_name goes back. A
// type left out here can't be read from a line, and step_name gives "?" for it. The names also
// serve as keys in note_made, so two types must not share one.
constexpr TypeName kTypes[] = {
    {"listing", StepType::Listing},     {"forecast", StepType::Forecast},
    {"fees", StepType::Fees},           {"observations", StepType::Observations},
    {"book", StepType::Book},           {"scan", StepType::Scan},
    {"settle", StepType::Settle},       {"calibrate", StepType::Calibrate},
    {"recording", StepType::Recording}, {"books", StepType::Books},
    {"event", StepType::Event},         {"expire", StepType::Expire},
    {"resync", StepType::Resync},
};

// Types whose data lies in a file beside the timeline. The answer decides several things at once:
// read_step asks for a "file", TimelineLines::read keeps the raw line, and ReplaySources::apply
// does nothing for the other types. A book step carries its data in the line itself.
bool needs_file(StepType type) {
  return type == StepType::Listing || type == StepType::Forecast || type == StepType::Fees ||
         type == StepType::Observations || type == StepType::Books || type == StepType::Event;
}

// The members of a timeline line, each read as the JSON type it must have: a line may come
// from someone else, so a member of another type is refused naming it, never converted.
Result<std::optional<std::string>> optional_text(const json& line, const char* name) {
  // Absent and wrong are kept apart: a missing member is a success holding an empty optional,
  // while one that is there with another type fails. A JSON null counts as there, so {"file":
  // null} is refused with "file" is not a text.
  const auto it = line.find(name);
  if (it == line.end()) return std::optional<std::string>();
  if (!it->is_string())
    return fail(ErrorKind::InvalidInput, fmt::format("\"{}\" is not a text", name));
  return std::optional<std::string>(it->get<std::string>());
}

// A text member that must be there and not be empty; `what` says who needs it.
Result<std::string> required_text(const json& line, const char* name, std::string_view what) {
  auto text = optional_text(line, name);
  if (!text) return tl::unexpected(text.error());
  // The Result is checked before the optional inside it, since `*text` has a value to look at only
  // on success. An empty text is treated like a missing one, because a station, slug or file name
  // of "" would name nothing.
  if (!*text || (*text)->empty())
    return fail(ErrorKind::InvalidInput, fmt::format("{} needs a \"{}\"", what, name));
  return std::move(**text);
}

// Same contract as optional_text, for booleans: absent is a success without a value, and 0, 1 or
// "true" are refused rather than converted.
Result<std::optional<bool>> optional_flag(const json& line, const char* name) {
  const auto it = line.find(name);
  if (it == line.end()) return std::optional<bool>();
  if (!it->is_boolean())
    return fail(ErrorKind::InvalidInput, fmt::format("\"{}\" is not true or false", name));
  return std::optional<bool>(it->get<bool>());
}

// The fields recorded lines add to a step.
Result<void> read_recorded_fields(const json& line, Step& step) {
  // A line without a hash leaves this empty, which read_checked_file takes as nothing to compare,
  // so a period written by hand needs no hashes.
  auto sha = optional_text(line, "sha256");
  if (!sha) return tl::unexpected(sha.error());
  step.sha256 = sha->value_or("");
  // The error is built from the whole line, as its details sit beside "error". Once set, it frees
  // the step from naming a file, and apply() serves it as the answer.
  if (line.contains("error")) {
    auto error = error_from_fields(line);
    if (!error) return tl::unexpected(error.error());
    step.error = std::move(*error);
  }
  auto decode_error = optional_text(line, "decode_error");
  if (!decode_error) return tl::unexpected(decode_error.error());
  step.decode_error = std::move(*decode_error);
  if (step.type == StepType::Listing) {
    // Tells whose listing this is. Without "for" the scope stays empty and counts as the jobs'
    // own; a "maker" listing is still decoded by read_step_data, but apply() doesn't let it
    // replace the listing the jobs see.
    auto scope = optional_text(line, "for");
    if (!scope) return tl::unexpected(scope.error());
    step.scope = scope->value_or("");
    if (!step.scope.empty() && step.scope != "jobs" && step.scope != "maker")
      return fail(ErrorKind::InvalidInput, "\"for\" is neither \"jobs\" nor \"maker\"");
  }
  if (step.type == StepType::Forecast) {
    auto day = optional_text(line, "date");
    if (!day) return tl::unexpected(day.error());
    // The date is optional. A forecast with one is stored for that station and day; a forecast
    // without one is stored for the station alone and answers for days that have no entry of their
    // own.
    if (*day) {
      step.date = parse_day(**day);
      if (!step.date) return fail(ErrorKind::InvalidInput, "\"date\" is not YYYY-MM-DD");
    }
  }
  if (step.type == StepType::Event) {
    // The slug is the key under which event_by_slug finds the answer, so it is required even when
    // the line says that no event was found.
    auto slug = required_text(line, "slug", "an event line");
    if (!slug) return tl::unexpected(slug.error());
    step.slug = std::move(*slug);
    auto none = optional_flag(line, "none");
    if (!none) return tl::unexpected(none.error());
    step.none = none->value_or(false);
  }
  if (step.type == StepType::Resync) {
    // The array must be there but may be empty; a single entry that is not a text refuses the
    // whole line.
    const auto tokens = line.find("tokens");
    if (tokens == line.end() || !tokens->is_array())
      return fail(ErrorKind::InvalidInput, "a resync line needs \"tokens\", an array of texts");
    for (const auto& token : *tokens) {
      if (!token.is_string())
        return fail(ErrorKind::InvalidInput, "a resync line's \"tokens\" holds a non-text");
      step.tokens.push_back(token.get<std::string>());
    }
  }
  if (step.type == StepType::Scan) {
    if (const auto fresh = line.find("fresh"); fresh != line.end()) {
      if (!fresh->is_object()) return fail(ErrorKind::InvalidInput, "\"fresh\" is not an object");
      // Each value is checked before the object is taken over whole, so a bad entry is reported
      // with its key when the timeline is loaded, not when a scan looks it up.
      for (const auto& [key, value] : fresh->items()) {
        if (!value.is_boolean()) {
          return fail(ErrorKind::InvalidInput,
                      fmt::format("\"fresh\" entry \"{}\" is not true or false", key));
        }
      }
      step.fresh = *fresh;
    }
  }
  return {};
}

// Types whose answers ReplaySources keys by station; without the code there would be no entry to
// store them under.
bool needs_station(StepType type) {
  return type == StepType::Forecast || type == StepType::Observations;
}

// Whether `path` is `folder` or lies below it (both resolved, so compared part by part).
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  // Comparing parts instead of characters keeps sibling names apart: for the folder /data/may and
  // the path /data/may2/x, the third parts "may" and "may2" differ and the answer is false, though
  // the one text begins with the other.
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // the empty last part of a folder path ending in "/"
    // A path that runs out of parts first lies above the folder, not in it.
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// The file `name` of a period line, in `dir`. A period may come from someone else, so its
// files stay inside its folder: an absolute name, a ".." part, or a link leading outside is
// refused, as is a name that is not an existing regular file.
Result<std::filesystem::path> period_file(const std::filesystem::path& dir,
                                          const std::string& name) {
  const std::filesystem::path relative(name);
  // Checked before joining, because `dir / relative` drops `dir` altogether when the right side is
  // absolute: joining "/period" and "/etc/x" gives "/etc/x".
  if (relative.has_root_path()) {
    return fail(
        ErrorKind::InvalidInput,
        fmt::format(
            "file \"{}\" is an absolute path; a period names its files relative to its folder",
            name));
  }
  // Refuses a ".." at any place, even where the path would come back inside, as in "a/../b.json".
  // A name that merely contains two dots, such as "a..b", is a different part and passes.
  for (const auto& part : relative) {
    if (part == "..") {
      return fail(ErrorKind::InvalidInput,
                  fmt::format("file \"{}\" leaves the period's folder (\"..\" is refused)", name));
    }
  }
  const auto path = dir / relative;
  std::error_code ec;
  // This test follows links, so a link to a regular file outside the folder passes here and is
  // left to the resolved comparison below. With the error code given, a file that can't be looked
  // at is reported as missing instead of throwing.
  if (!std::filesystem::is_regular_file(path, ec)) {
    return fail(ErrorKind::NotFound, fmt::format("file {} does not exist", path.string()));
  }
  const auto real_dir = std::filesystem::canonical(dir, ec);
  // The second call is skipped when the first has failed, since a successful call would clear `ec`
  // and hide that failure. Both sides are resolved, so a period folder that is itself reached
  // through a link still matches its own files.
  const auto real_file = ec ? real_dir : std::filesystem::canonical(path, ec);
  if (ec || !lies_within(real_file, real_dir)) {
    return fail(
        ErrorKind::InvalidInput,
        fmt::format("file \"{}\" leads outside the period's folder (through a link)", name));
  }
  // The joined path is handed back, not the resolved one, so later messages show the file under
  // the name its line uses.
  return path;
}

// One line of the timeline, its file named as the line names it; the error says what is
// wrong with it (the caller adds where).
Result<Step> read_step(json&& line) {
  // Tested first so that an array or a number is reported as what it is, and not as an object
  // lacking its "at".
  if (!line.is_object())
    return fail(ErrorKind::InvalidInput, fmt::format("a JSON {}, not an object", line.type_name()));
  Step step;
  auto at = optional_text(line, "at");
  if (!at) return tl::unexpected(at.error());
  if (!*at) return fail(ErrorKind::InvalidInput, "no \"at\" time");
  const auto when = store::parse_timestamp(**at);
  if (!when)
    return fail(ErrorKind::InvalidInput,
                fmt::format("\"at\" {} is not an RFC 3339 time", json(**at).dump()));
  step.at = *when;
  auto name = optional_text(line, "type");
  if (!name) return tl::unexpected(name.error());
  if (!*name) return fail(ErrorKind::InvalidInput, "no \"type\"");
  // Step.type has to be settled before anything below, because the station, the recorded fields
  // and the file are all asked for by type.
  bool known = false;
  for (const auto& t : kTypes) {
    if (**name == t.name) {
      step.type = t.type;
      known = true;
    }
  }
  if (!known)
    return fail(ErrorKind::InvalidInput, fmt::format("unknown type {}", json(**name).dump()));
  const std::string what = fmt::format("a {} line", **name);
  if (needs_station(step.type)) {
    auto station = required_text(line, "station", what);
    if (!station) return tl::unexpected(station.error());
    step.station = std::move(*station);
  }
  // Must come after the type is known, as it branches on it, and before the file test, which
  // depends on the `error` and `none` it fills in.
  if (auto recorded = read_recorded_fields(line, step); !recorded)
    return tl::unexpected(recorded.error());
  // A read that failed or found no event left nothing to store, so no file is asked for, and one
  // named on such a line is not looked at.
  if (needs_file(step.type) && !step.error && !step.none) {
    auto file = required_text(line, "file", what);
    if (!file) return tl::unexpected(file.error());
    step.file = std::move(*file);
  }
  // A book line needs a "message", a "frame", or both. The frame is kept as raw text here and
  // decoded in read_step_data; the message is already JSON and is moved out of the line, which
  // this function owns.
  if (step.type == StepType::Book) {
    auto frame = optional_text(line, "frame");
    if (!frame) return tl::unexpected(frame.error());
    step.frame = std::move(*frame);
    const auto message = line.find("message");
    if (message == line.end() && !step.frame)
      return fail(ErrorKind::InvalidInput, "a book line needs a \"message\"");
    if (message != line.end()) step.message = std::move(*message);
  }
  return step;
}

// The file of a data step as text, checked against its recorded hash; errors name the file.
Result<std::string> read_checked_file(const Step& step) {
  auto text = read_data_file(step.file);
  if (!text) {
    return tl::unexpected(text.error().with_context(
        fmt::format("cannot read {} file {}", step_name(step.type), step.file.string())));
  }
  // The hash is taken over the text just read, before any decoding, so a changed file is reported
  // as corrupt and not as some odd JSON error further on.
  if (!step.sha256.empty() && sha256_hex(*text) != step.sha256) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("{} file {} is corrupt: its content does not match its SHA-256 {}",
                            step_name(step.type), step.file.string(), step.sha256));
  }
  return text;
}

// Whether a step's file is served as the live source answered it when it is not its type's
// data: the bodies the jobs decode themselves, in a recording, where the live run met them
// so (a body cut short, a page that is not JSON) and went on. A period written by hand is
// checked instead.
bool served_as_received(const Step& step) {
  // Fees, books and events are left out, so a file of theirs that is not JSON is refused even in a
  // recording. The flag comes from the step and not the whole timeline: steps before the line that
  // marks a recording are checked strictly.
  return step.recorded && (step.type == StepType::Listing || step.type == StepType::Forecast ||
                           step.type == StepType::Observations);
}

// One entry of a fees file, read as the live fee source reads it (parse_fee_object), so that
// a recorded fee and a live one never differ; an entry needs a "rate" (a number or a decimal
// text), not a base fee.
Result<clob::FeeDetails> read_fee(const json& entry) {
  if (!entry.is_object()) return fail(ErrorKind::InvalidInput, "not an object");
  if (!entry.contains("rate")) return fail(ErrorKind::InvalidInput, "no \"rate\"");
  return parse_fee_object(entry);
}

// A books file: token -> {"bid": [price, size] or null, "ask": [price, size] or null}.
Result<std::map<std::string, clob::TopOfBook, std::less<>>> read_scan_books(const json& value) {
  if (!value.is_object()) return fail(ErrorKind::InvalidInput, "not an object of tokens");
  // Reads one side of a book. Null is a success without a level, which is how an empty side is
  // told apart from a malformed one.
  const auto level = [](const json& side) -> Result<std::optional<std::pair<double, double>>> {
    if (side.is_null()) return std::optional<std::pair<double, double>>();
    if (!side.is_array() || side.size() != 2 || !side[0].is_number() || !side[1].is_number())
      return fail(ErrorKind::InvalidInput, "a side is neither null nor [price, size]");
    return std::optional(std::pair{side[0].get<double>(), side[1].get<double>()});
  };
  std::map<std::string, clob::TopOfBook, std::less<>> out;
  for (const auto& [token, top] : value.items()) {
    if (!top.is_object()) return fail(ErrorKind::InvalidInput, fmt::format("token {}", token));
    clob::TopOfBook book;
    // A side that is missing reads as null: {"t1": {"bid": [0.41, 120]}} gives token t1 a bid of
    // 0.41 for 120 and no ask. If either side is malformed, the whole file is refused, naming the
    // token.
    auto bid = level(top.value("bid", json()));
    auto ask = level(top.value("ask", json()));
    if (!bid || !ask) return fail(ErrorKind::InvalidInput, fmt::format("token {}", token));
    book.bid = *bid;
    book.ask = *ask;
    out.emplace(token, book);
  }
  return out;
}

}  // namespace

// The pointer leads into the constant table, so it stays valid for the whole run and need not be
// copied.
const char* step_name(StepType type) {
  for (const auto& t : kTypes) {
    if (t.type == type) return t.name;
  }
  return "?";
}

// Matches the exact spelling; other letter case or an unknown name gives no type.
std::optional<StepType> step_type(std::string_view name) {
  for (const auto& t : kTypes) {
    if (name == t.name) return t.type;
  }
  return std::nullopt;
}

// Holds what must carry over from one line to the next: the last time seen, whether the lines
// belong to a recording, and whether the end was cut. `recorded` may start out true when the
// caller already knows it; otherwise a "recording" line turns it on.
TimelineLines::TimelineLines(std::filesystem::path file, std::filesystem::path files_dir,
                             bool recorded)
    : file_(std::move(file)), files_dir_(std::move(files_dir)), recorded_(recorded) {}

// There are three outcomes: an error, a step, or a success without a step for a line to pass over.
// Lines must be given in file order, since the time check and the recorded flag build on the
// earlier ones. `last` means that the line has no newline after it.
Result<std::optional<Step>> TimelineLines::read(std::string_view line, std::size_t number,
                                                bool last) {
  // Blank lines are passed over, including the lone "\r" left by Windows line ends.
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return std::optional<Step>();
  auto value = parse_json(line, "timeline line");
  // A recorder killed while writing leaves its last line without its newline.
  if (!value && recorded_ && last) {
    // Tells the reading loop to stop. A last line that lacks its newline but still parses doesn't
    // come here and is read as usual.
    cut_ = true;
    notes_.push_back(fmt::format(
        "{}:{}: the last line is cut short (a recorder stopped while writing it); ignored",
        file_.string(), number));
    log::warn("korrin::driver", "timeline's last line cut short; ignored",
              {{"file", file_.string()}, {"line", std::to_string(number)}});
    return std::optional<Step>();
  }
  if (!value)
    return fail(ErrorKind::InvalidInput,
                fmt::format("{}:{}: not a JSON object", file_.string(), number));
  // read_step leaves the file as the bare name in the line; here it becomes a checked path below
  // files_dir_. Steps without a file pass through unchanged, and errors from both stages get the
  // same file and line number in front.
  auto step = read_step(std::move(*value)).and_then([&](Step read) -> Result<Step> {
    if (read.file.empty()) return read;
    auto file = period_file(files_dir_, read.file.string());
    if (!file) return tl::unexpected(file.error());
    read.file = std::move(*file);
    return read;
  });
  if (!step) {
    return tl::unexpected(step.error().with_context(fmt::format("{}:{}", file_.string(), number)));
  }
  // Equal times are allowed, as several lines can share one decision time; only a step back is
  // refused.
  if (last_at_ && step->at < *last_at_) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("{}:{}: time goes back from the line before", file_.string(), number));
  }
  last_at_ = step->at;
  step->line = number;
  // The raw line is kept just for types that supply answers, because note_made hands it on through
  // made_by(). For other types it would only take up memory.
  if (needs_file(step->type)) step->text = std::string(line);
  // Set before the flag is copied into the step, so the "recording" line itself counts as
  // recorded, as do all lines after it. Earlier steps keep the value they had.
  if (step->type == StepType::Recording) recorded_ = true;
  step->recorded = recorded_;
  return std::optional<Step>(std::move(*step));
}

Result<Timeline> load_timeline(const std::filesystem::path& dir,
                               const std::filesystem::path& files_dir) {
  // With no timeline found, the plain name is used anyway, so the read below fails with a message
  // naming the file that was expected.
  const auto path = timeline_file(dir).value_or(dir / "timeline.jsonl");
  auto text = read_data_file(path);
  if (!text) {
    return tl::unexpected(
        text.error().with_context(fmt::format("cannot read timeline {}", path.string())));
  }
  Timeline timeline;
  timeline.dir = dir;
  timeline.files.push_back(path);
  TimelineLines lines(path, files_dir.empty() ? dir : files_dir);
  // Lines are read in place: a recorded month's timeline runs to hundreds of megabytes.
  const std::string_view all(*text);
  std::size_t number = 0;
  // For "a\nb" the first pass reads "a" and moves `begin` to 2; the second finds no newline, reads
  // "b" as the last line and moves `begin` to 4, past the end. For "a\n" the loop ends after "a",
  // so a closing newline makes no extra line, and "a" isn't marked as last.
  for (std::size_t begin = 0; begin < all.size() && !lines.cut();) {
    const std::size_t newline = all.find('\n', begin);
    const std::size_t end = newline == std::string_view::npos ? all.size() : newline;
    // The number goes up for blank lines too, so that it matches what an editor shows.
    auto step =
        lines.read(all.substr(begin, end - begin), ++number, newline == std::string_view::npos);
    begin = end + 1;
    if (!step) return tl::unexpected(step.error());
    if (*step) timeline.steps.push_back(std::move(**step));
  }
  timeline.recorded = lines.recorded();
  timeline.notes = lines.notes();
  // A timeline of blank lines, or of a single cut one, is refused. load_recording relies on this
  // when it takes the first step of each part.
  if (timeline.steps.empty())
    return fail(ErrorKind::InvalidInput, fmt::format("{}: no steps", path.string()));
  return timeline;
}

std::optional<std::filesystem::path> timeline_file(const std::filesystem::path& dir) {
  // The plain file wins when both are there.
  for (const char* name : {"timeline.jsonl", "timeline.jsonl.zst"}) {
    std::error_code ec;
    if (std::filesystem::exists(dir / name, ec)) return dir / name;
  }
  return std::nullopt;
}

// Reads a line on its own: the file stays as named, unchecked, and there is no line number, time
// order or recorded flag. Blank text gets no special treatment as it does in TimelineLines::read.
Result<Step> parse_timeline_line(std::string_view text) {
  auto value = parse_json(text, "timeline line");
  if (!value) return tl::unexpected(value.error());
  return read_step(std::move(*value));
}

std::optional<date::year_month_day> parse_day(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // Digits only: no sign ("-001-01-01") and no other form names a day folder.
  for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  const auto number = [&text](std::size_t at, std::size_t size) {
    unsigned out = 0;
    for (std::size_t i = at; i < at + size; ++i) out = out * 10 + unsigned(text[i] - '0');
    return out;
  };
  // The digits are checked by now, but not the calendar: "2024-02-30" gives 2024, 2 and 30, which
  // ok() refuses, while "2024-02-29" passes because 2024 is a leap year.
  const date::year_month_day out{date::year{static_cast<int>(number(0, 4))},
                                 date::month{number(5, 2)}, date::day{number(8, 2)}};
  if (!out.ok()) return std::nullopt;
  return out;
}

namespace {

// The day of a recording's day folder name (YYYY-MM-DD); absent for any other name.
std::optional<date::year_month_day> folder_day(const std::string& name) { return parse_day(name); }

}  // namespace

Result<std::vector<std::pair<date::year_month_day, std::filesystem::path>>> recorded_days(
    const std::filesystem::path& dir) {
  std::vector<std::pair<date::year_month_day, std::filesystem::path>> days;
  std::error_code ec;
  // If the folder can't be opened, the iterator equals the end and the loop runs zero times, so
  // the failure shows up in the `ec` test after it.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    // The forms that report through `skip` rather than throw: an entry that cannot be looked
    // at (no permission) is no day folder.
    std::error_code skip;
    if (!entry.is_directory(skip)) continue;
    const auto day = folder_day(entry.path().filename().string());
    if (day && timeline_file(entry.path())) days.emplace_back(*day, entry.path());
  }
  if (ec) {
    return tl::unexpected(
        Error::io(fmt::format("cannot read the folder {}: {}", dir.string(), ec.message())));
  }
  // Directory order is unspecified, and load_recording needs the days in order. Pairs compare by
  // their first member, so this sorts by date.
  std::sort(days.begin(), days.end());
  return days;
}

Result<std::vector<std::filesystem::path>> timeline_files(const std::filesystem::path& dir,
                                                          std::optional<date::year_month_day> from,
                                                          std::optional<date::year_month_day> to) {
  // A timeline directly in the folder is the whole answer; `from` and `to` choose among day
  // folders and don't apply to it.
  if (auto file = timeline_file(dir)) return std::vector<std::filesystem::path>{std::move(*file)};
  auto days = recorded_days(dir);
  if (!days) return tl::unexpected(days.error());
  std::vector<std::filesystem::path> out;
  for (const auto& [day, folder] : *days) {
    // Both ends are included: from 2024-05-02 to 2024-05-03 keeps those two days. An absent end
    // leaves that side open.
    if ((from && day < *from) || (to && day > *to)) continue;
    out.push_back(*timeline_file(folder));
  }
  if (out.empty()) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("{} holds neither timeline.jsonl nor day folders (YYYY-MM-DD) with "
                            "one{}",
                            dir.string(), from || to ? " in the days asked for" : ""));
  }
  return out;
}

Result<Timeline> load_recording(const std::filesystem::path& dir,
                                std::optional<date::year_month_day> from,
                                std::optional<date::year_month_day> to) {
  if (timeline_file(dir)) return load_timeline(dir);
  auto files = timeline_files(dir, from, to);
  if (!files) return tl::unexpected(files.error());
  Timeline out;
  out.dir = dir;
  for (const std::filesystem::path& file : *files) {
    // The timeline lies in the day folder, but the files it names are resolved from the
    // recording's top folder, so days can refer to the same stored file.
    auto part = load_timeline(file.parent_path(), dir);
    if (!part) return tl::unexpected(part.error());
    // Taken before this day's file is added to the list, so it is the index that file will get,
    // and Step::part leads back to it.
    const std::size_t index = out.files.size();
    // Each day is loaded with a fresh reader that knows nothing of the day before, so the order
    // across the boundary has to be checked here.
    if (!out.steps.empty() && part->steps.front().at < out.steps.back().at) {
      return fail(ErrorKind::InvalidInput,
                  fmt::format("{}:{}: time goes back from the day before", part->files[0].string(),
                              part->steps.front().line));
    }
    for (Step& step : part->steps) {
      step.part = index;
      out.steps.push_back(std::move(step));
    }
    out.files.push_back(part->files[0]);
    out.recorded = out.recorded || part->recorded;
    for (auto& note : part->notes) out.notes.push_back(std::move(note));
  }
  return out;
}

// Splits the object into fees by market id and the entry "default", which is kept apart as the
// fallback. With {"default": A, "m1": B}, ReplaySources::fees answers B for m1 and A for other
// markets. One bad entry refuses the whole table, naming the entry.
Result<std::pair<std::map<std::string, clob::FeeDetails, std::less<>>,
                 std::optional<clob::FeeDetails>>>
parse_fees(const json& value) {
  if (!value.is_object()) return fail(ErrorKind::InvalidInput, "not an object of market ids");
  std::map<std::string, clob::FeeDetails, std::less<>> fees;
  std::optional<clob::FeeDetails> fallback;
  for (const auto& [market, entry] : value.items()) {
    auto fee = read_fee(entry);
    if (!fee) return tl::unexpected(fee.error().with_context(fmt::format("entry {}", market)));
    if (market == "default") {
      fallback = *fee;
    } else {
      fees.emplace(market, *fee);
    }
  }
  return std::make_pair(std::move(fees), fallback);
}

// True also for a book step with a raw frame, which has no file but still needs decoding. The
// recorded error isn't considered here; read_step_data gives empty data for such a step.
bool needs_data(const Step& step) {
  return needs_file(step.type) || (step.type == StepType::Book && step.frame);
}

namespace {

// Data of another shape than the step needs (`what`): refused, or served as the live run
// met it (its JSON, no events).
Result<StepData> other_shape(const Step& step, nlohmann::json&& value, std::string&& text,
                             bool as_received, const char* what) {
  // The JSON and the text are both kept but no events are filled in, so a job meets the odd shape
  // itself.
  if (as_received) {
    StepData data;
    data.json = std::make_shared<const nlohmann::json>(std::move(value));
    data.text = std::make_shared<const std::string>(std::move(text));
    return data;
  }
  return fail(ErrorKind::InvalidInput,
              fmt::format("{} file {} holds a JSON {}, not {}", step_name(step.type),
                          step.file.string(), value.type_name(), what));
}

// What the step's file gives, read from its JSON `value` and its `text`.
Result<StepData> data_of_file(const Step& step, nlohmann::json&& value, std::string&& text,
                              bool as_received) {
  StepData data;
  // Moves `value` and `text` away, so its result has to be returned at once; neither may be used
  // after the call.
  const auto not_a = [&](const char* what) {
    return other_shape(step, std::move(value), std::move(text), as_received, what);
  };
  switch (step.type) {
    case StepType::Listing: {
      if (!value.is_array()) return not_a("an array of events");
      // The events and the token index are built once here and shared by pointer, so jobs served
      // this listing don't decode it again. The index must be made before `events` is moved into
      // the result.
      auto events = std::make_shared<const ListingEvents>(read_listing_events(value));
      log_skipped(*events);
      data.tokens =
          std::make_shared<const maker::TokenIndex>(maker::token_index(assets_of(events->events)));
      data.events = std::move(events);
      break;
    }
    case StepType::Forecast:
      if (!value.is_object()) return not_a("a response object");
      data.json = std::make_shared<const nlohmann::json>(std::move(value));
      break;
    case StepType::Observations:
      if (!value.is_array()) return not_a("an array of reports");
      data.json = std::make_shared<const nlohmann::json>(std::move(value));
      break;
    case StepType::Event:
      // Anything else is refused where it is used, as a looked-up text would be.
      if (value.is_array())
        data.events = std::make_shared<const ListingEvents>(read_listing_events(value));
      break;
    // Fees and books return from inside their cases with their table alone; the text kept at the
    // end is for types served as a Body.
    case StepType::Fees: {
      auto fees = parse_fees(value);
      if (!fees) {
        return tl::unexpected(
            fees.error().with_context(fmt::format("fees file {}", step.file.string())));
      }
      data.fees = std::make_shared<const FeeTable>(FeeTable{std::move(fees->first), fees->second});
      return data;
    }
    case StepType::Books: {
      auto books = read_scan_books(value);
      if (!books) {
        return tl::unexpected(
            books.error().with_context(fmt::format("books file {}", step.file.string())));
      }
      data.books = std::make_shared<const ScanBooks>(std::move(*books));
      return data;
    }
    default:
      break;
  }
  data.text = std::make_shared<const std::string>(std::move(text));
  return data;
}

}  // namespace

// Works from the step alone and changes no replay state, so decoding can be done apart from
// apply(), where order matters.
Result<StepData> read_step_data(const Step& step) {
  StepData data;
  if (step.type == StepType::Book && step.frame) {
    // The outcome of the parse is stored as it is; a frame that isn't JSON doesn't make this call
    // fail.
    data.frame = parse_json(*step.frame, "market channel frame");
    return data;
  }
  // A recorded read that failed, or found no event, has no file.
  if (!needs_file(step.type) || step.error || step.none) return data;
  auto text = read_checked_file(step);
  if (!text) return tl::unexpected(text.error());
  const bool as_received = served_as_received(step);
  auto parsed =
      parse_json(*text, fmt::format("{} file {}", step_name(step.type), step.file.string()));
  if (!parsed) {
    // Text that doesn't parse is served without JSON or events when the live run met it that way,
    // and is an error otherwise.
    if (!as_received) return tl::unexpected(parsed.error());
    data.text = std::make_shared<const std::string>(std::move(*text));
    return data;
  }
  return data_of_file(step, std::move(*parsed), std::move(*text), as_received);
}

// When the data can't be read nothing is applied, so the answers of earlier steps still stand.
Result<void> ReplaySources::load(const Step& step) {
  auto data = read_step_data(step);
  if (!data) return tl::unexpected(data.error());
  apply(step, *data);
  return {};
}

void ReplaySources::note_made(const Step& step, const std::string& dated) {
  const auto made = [&](std::string what) {
    made_.insert_or_assign(std::move(what), std::pair{applied_++, Made{step.part, step.line,
                                                                       step.recorded, step.text}});
  };
  switch (step.type) {
    case StepType::Listing:
      if (step.scope != "maker") made("listing");
      break;
    case StepType::Forecast:
      made("forecast|" + dated);
      break;
    case StepType::Observations:
      made("observations|" + step.station);
      break;
    case StepType::Event:
      made("event|" + step.slug);
      break;
    case StepType::Fees:
    case StepType::Books:
      // A failed read of these leaves what an earlier one set.
      if (!step.error && !step.none) made(step_name(step.type));
      break;
    default:
      break;
  }
}

void ReplaySources::apply(const Step& step, const StepData& data) {
  if (!needs_file(step.type)) return;
  // The key of a forecast is "KLGA|2024-05-02" with a date and "KLGA" without one; forecast()
  // builds the same text to find it.
  const std::string dated =
      step.date ? fmt::format("{}|{}", step.station, date::format("%F", date::sys_days{*step.date}))
                : step.station;
  // Noted before the branch on failure, because a recorded error or a missing event is an answer
  // too.
  note_made(step, dated);
  if (step.error || step.none) {
    // A recorded read that failed, or found no event: served as recorded from now on.
    switch (step.type) {
      // read_step sets `none` on event lines alone, so in the other cases a step that gets here
      // has an error to dereference.
      case StepType::Listing:
        if (step.scope != "maker") listing_ = Result<Body>(tl::unexpected(*step.error));
        break;
      case StepType::Forecast:
        // Body and error share a key, and storing one erases the other. Without this, forecast(),
        // which looks for errors first, would go on serving an old failure after a good read.
        forecasts_.erase(dated);
        forecast_errors_.insert_or_assign(dated, *step.error);
        break;
      case StepType::Observations:
        observations_.erase(step.station);
        observation_errors_.insert_or_assign(step.station, *step.error);
        break;
      case StepType::Event:
        if (step.none) {
          // A Body without text stands for "no event"; event_by_slug tells it from a real one by
          // that.
          events_.insert_or_assign(step.slug, Body{});
        } else {
          events_.insert_or_assign(step.slug, Result<Body>(tl::unexpected(*step.error)));
        }
        break;
      default:
        break;
    }
    return;
  }
  // Holds shared pointers, so storing it and handing it out doesn't copy the decoded data.
  const Body body{data.text, data.json, data.events};
  switch (step.type) {
    case StepType::Listing:
      if (step.scope != "maker") listing_ = body;
      break;
    case StepType::Forecast:
      forecast_errors_.erase(dated);
      forecasts_[dated] = body;
      break;
    case StepType::Observations:
      observation_errors_.erase(step.station);
      observations_[step.station] = body;
      break;
    case StepType::Fees:
      // The new table replaces the old one whole; markets missing from it don't keep their earlier
      // fees.
      fees_ = data.fees;
      break;
    case StepType::Books:
      scan_books_ = data.books;
      break;
    case StepType::Event:
      events_.insert_or_assign(step.slug, body);
      break;
    default:
      break;
  }
}

// Lists the steps whose answers still stand, in the order they were applied. The map is keyed by
// what was answered, so the order comes from the sequence numbers; sorting pointers avoids moving
// the kept lines about.
std::vector<ReplaySources::Made> ReplaySources::made_by() const {
  std::vector<const std::pair<std::uint64_t, Made>*> order;
  for (const auto& [what, made] : made_) order.push_back(&made);
  std::sort(order.begin(), order.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  std::vector<Made> out;
  for (const auto* made : order) out.push_back(made->second);
  return out;
}

// Fails in two ways: nothing applied yet gives NotFound, and a recorded failure gives the error it
// was recorded with.
Result<Body> ReplaySources::listing() {
  if (!listing_) return fail(ErrorKind::NotFound, "the period has no listing yet");
  return *listing_;
}

Result<std::optional<Body>> ReplaySources::event_by_slug(std::string_view slug) {
  const auto it = events_.find(slug);
  // A slug without a recorded answer is treated like one recorded as having no event: a success
  // without a body. The text is tested only when the entry holds a Body; an entry with an error
  // goes on to the next line.
  if (it == events_.end() || (it->second && !it->second->text)) return std::optional<Body>();
  if (!it->second) return tl::unexpected(it->second.error());
  return std::optional<Body>(*it->second);
}

// The recorded decision wins over the cache's own, so that a replayed scan takes the same path as
// the live one. Without a recorded entry for the key, `cache_says` stands.
bool ReplaySources::forecast_fresh(std::string_view key, bool cache_says) {
  if (!fresh_.is_object()) return cache_says;
  const auto it = fresh_.find(key);
  if (it == fresh_.end() || !it->is_boolean()) return cache_says;
  return it->get<bool>();
}

// Looks from the specific to the general: the error, then the body, for this station and day, and
// then the same pair for the station alone. A failure recorded for the day thus hides an undated
// forecast. `models` plays no part, as answers are stored without them.
Result<Body> ReplaySources::forecast(const Station& station, const std::vector<std::string>& models,
                                     date::year_month_day date) {
  (void)models;
  const std::string dated =
      fmt::format("{}|{}", station.code, date::format("%F", date::sys_days{date}));
  if (const auto e = forecast_errors_.find(dated); e != forecast_errors_.end())
    return tl::unexpected(e->second);
  if (const auto f = forecasts_.find(dated); f != forecasts_.end()) return f->second;
  if (const auto e = forecast_errors_.find(station.code); e != forecast_errors_.end())
    return tl::unexpected(e->second);
  const auto it = forecasts_.find(station.code);
  if (it == forecasts_.end()) {
    return fail(ErrorKind::NotFound,
                fmt::format("the period has no forecast for station {} yet", station.code));
  }
  return it->second;
}

// The market's own entry comes first, then the fallback. A table that has neither fails with
// NotFound and names the market, unlike the case where no table has been applied.
Result<clob::FeeDetails> ReplaySources::fees(const gamma::BucketMarket& market) {
  if (!fees_) return fail(ErrorKind::NotFound, "the period has no fee parameters yet");
  if (const auto it = fees_->markets.find(market.market_id); it != fees_->markets.end())
    return it->second;
  if (fees_->fallback) return *fees_->fallback;
  return fail(ErrorKind::NotFound,
              fmt::format("no fee parameters for market {}", market.market_id));
}

Result<Body> ReplaySources::observations(const Station& station) {
  if (const auto e = observation_errors_.find(station.code); e != observation_errors_.end())
    return tl::unexpected(e->second);
  const auto it = observations_.find(station.code);
  if (it == observations_.end()) {
    return fail(ErrorKind::NotFound,
                fmt::format("the period has no observations for station {} yet", station.code));
  }
  return it->second;
}

std::optional<clob::TopOfBook> ReplaySources::top_of_book(std::string_view token_id) {
  // Once a books snapshot is set, it alone answers: a token missing from it has no book, and the
  // feed isn't asked, since it could show prices the recorded scan did not see.
  if (scan_books_) {
    const auto it = scan_books_->find(token_id);
    if (it == scan_books_->end()) return std::nullopt;
    return it->second;
  }
  if (feed_ == nullptr) return std::nullopt;
  return feed_->top_of_book(token_id);
}

}  // namespace korrin::driver
