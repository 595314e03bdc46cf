#pragma once
// A recorded period and the sources that serve it. A period is a directory holding
// `timeline.jsonl`: one JSON object per line, in time order, each stamped with "at" (RFC
// 3339) and a "type":
//   "listing"       {"file"}             the event listing from now on (a JSON array)
//   "forecast"      {"station", "file"}  the station's ensemble response from now on
//   "fees"          {"file"}             fee parameters from now on: market id ->
//                                        {"rate", "exponent", "taker_only"}, plus an optional
//                                        "default" entry for markets not named
//   "observations"  {"station", "file"}  the station's observation reports from now on
//   "book"          {"message"}          one order-book message for the feed (feed.h)
//   "scan", "settle", "calibrate"        run that job
// A recording (record/recorder.h) adds lines of its own ("recording", "books", "event",
// "expire", "resync"), fields to the lines above, and one folder per UTC day whose files are
// named relative to the recording's root. Files are named relative to the directory (the
// period's, or the recording's root). Blank lines are skipped. examples/period/README.md
// describes the format in full.

#include <date/date.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "korrin/clock.h"
#include "korrin/error.h"
#include "korrin/maker.h"
#include "sources/sources.h"

namespace korrin::driver {

class Feed;

enum class StepType {
  Listing,
  Forecast,
  Fees,
  Observations,
  Book,
  Scan,
  Settle,
  Calibrate,
  Recording,  // a recorder's first line in a timeline: the lines follow recorded rules
  Books,      // the tops of book a scan quotes
  Event,      // an event looked up by slug
  Expire,     // the feed expired quotes
  Resync,     // the feed lost the books of `tokens`
};

// The text of a step type as the timeline writes it ("listing", ...), and the type of such a
// text (none for a text that names no type).
const char* step_name(StepType type);
std::optional<StepType> step_type(std::string_view name);

// One line of the timeline.
struct Step {
  clock::WallTime at;
  StepType type = StepType::Scan;
  std::string station;         // forecast and observations
  std::filesystem::path file;  // data steps: the file, resolved against the directory
  nlohmann::json message;      // book
  std::size_t line = 0;        // 1-based line in timeline.jsonl
  // Recorded lines.
  bool recorded = false;       // a line after a recorder's "recording" line
  std::string sha256;          // data steps: the file's content hash, if given
  std::optional<Error> error;  // data steps: the read failed with this
  // Data steps: why the live run could not read the file as its type's data (its bytes kept
  // as they came, which the replay serves as they are).
  std::optional<std::string> decode_error;
  std::string scope;                         // listing: "jobs", "maker" or empty (both)
  std::optional<date::year_month_day> date;  // forecast: the day it was asked for
  std::optional<std::string> frame;          // book: a market-channel frame as received
  std::vector<std::string> tokens;           // resync
  nlohmann::json fresh;                      // scan: cache key -> served without a fetch
  std::string slug;                          // event
  bool none = false;                         // event: the venue does not know it
  std::size_t part = 0;                      // index of the timeline file in Timeline::files
  std::string text;  // data steps: the line as the timeline holds it, to be read again
};

struct Timeline {
  std::filesystem::path dir;
  std::vector<Step> steps;                   // in file order, which is time order
  std::vector<std::filesystem::path> files;  // the timeline files read, in order
  bool recorded = false;                     // a recorder wrote it ("recording" lines)
  std::vector<std::string> notes;            // what was ignored (a truncated last line)
};

// The timeline file of a period folder or a recording's day folder: its timeline.jsonl, or
// the compressed timeline.jsonl.zst of a closed day; none when it holds neither.
std::optional<std::filesystem::path> timeline_file(const std::filesystem::path& dir);

// Reads `dir`'s timeline (timeline_file), its files named relative to `files_dir` (default:
// `dir`). Fails naming the file and line on a line that is not a JSON object, a missing or
// unreadable "at", a time earlier than the line before, an unknown type, a missing field of
// its type or a field of the wrong JSON type (naming the field), or a data file that does
// not exist. In a recorder's timeline, a last line cut short (no line end, not JSON: a
// recorder killed while writing) is left out and noted.
[[nodiscard]] Result<Timeline> load_timeline(const std::filesystem::path& dir,
                                             const std::filesystem::path& files_dir = {});

// The lines of one timeline file read in order, each checked as load_timeline checks it.
class TimelineLines {
 public:
  // `recorded`: a recorder's "recording" line came before the first line read.
  TimelineLines(std::filesystem::path file, std::filesystem::path files_dir, bool recorded = false);

  // The step of `line`, the file's line `number`: none for a blank line, or for a last line
  // (`last`: no line end follows it) of a recorder's timeline that is cut short, which is
  // noted. Errors name the file and the line.
  [[nodiscard]] Result<std::optional<Step>> read(std::string_view line, std::size_t number,
                                                 bool last);

  bool recorded() const { return recorded_; }
  bool cut() const { return cut_; }  // the last line was cut short
  const std::vector<std::string>& notes() const { return notes_; }

 private:
  std::filesystem::path file_, files_dir_;
  bool recorded_ = false;
  bool cut_ = false;
  std::optional<clock::WallTime> last_at_;
  std::vector<std::string> notes_;
};

// One line of a timeline read on its own, its fields checked: its file as the line names it
// (load_timeline resolves and checks it against the folder), no line number. Fails naming the
// field that is missing, of another JSON type or out of range.
[[nodiscard]] Result<Step> parse_timeline_line(std::string_view text);

// The day of a "YYYY-MM-DD" text; absent for any other text or an invalid day.
std::optional<date::year_month_day> parse_day(std::string_view text);

// The day folders of a recording's root that hold a timeline, in day order.
[[nodiscard]] Result<std::vector<std::pair<date::year_month_day, std::filesystem::path>>>
recorded_days(const std::filesystem::path& dir);

// The timeline files of a period folder (its one) or of a recording's root (those of its
// day folders from `from` to `to`, inclusive, when given), in day order. Fails when it holds
// none (in the days asked for), or the folder cannot be read.
[[nodiscard]] Result<std::vector<std::filesystem::path>> timeline_files(
    const std::filesystem::path& dir, std::optional<date::year_month_day> from = {},
    std::optional<date::year_month_day> to = {});

// Reads a period folder (holding timeline.jsonl) or a recording's root: its day folders
// (YYYY-MM-DD) in order, those from `from` to `to` (inclusive) when given.
[[nodiscard]] Result<Timeline> load_recording(const std::filesystem::path& dir,
                                              std::optional<date::year_month_day> from = {},
                                              std::optional<date::year_month_day> to = {});

// A fees file: market id -> fees, and the entry for markets it does not name.
struct FeeTable {
  std::map<std::string, clob::FeeDetails, std::less<>> markets;
  std::optional<clob::FeeDetails> fallback;
};

// The tops of book of a recorded scan: token id -> top.
using ScanBooks = std::map<std::string, clob::TopOfBook, std::less<>>;

// What one step needs from outside the timeline, read, checked and parsed once. Shared
// read-only: many replays of one period serve the same copy.
struct StepData {
  std::shared_ptr<const std::string> text;     // listing, forecast, observations, event: JSON text
  std::shared_ptr<const nlohmann::json> json;  // forecast, observations: the text parsed
  // Listing, and an event whose file holds an array: its events (read_listing_events).
  std::shared_ptr<const ListingEvents> events;
  std::shared_ptr<const FeeTable> fees;             // fees
  std::shared_ptr<const ScanBooks> books;           // books
  std::shared_ptr<const maker::TokenIndex> tokens;  // listing: the tokens of its events
  std::optional<Result<nlohmann::json>> frame;      // book: the recorded frame parsed
};

// Whether a step of this type needs a StepData (a data file, or a recorded frame).
bool needs_data(const Step& step);

// Reads what `step` needs (nothing for a step without a file or a recorded failure); fails
// naming the file when it cannot be read, does not match its recorded hash or is not what
// the step needs.
[[nodiscard]] Result<StepData> read_step_data(const Step& step);

// Serves the period's current state: what the data steps applied so far hold.
class ReplaySources : public Sources {
 public:
  // `feed`, when given, answers top_of_book. REQUIRES: it outlives the sources.
  explicit ReplaySources(const Feed* feed = nullptr) : feed_(feed) {}

  // Applies a data step by reading its file (read_step_data, then apply); a failed step
  // leaves the current state unchanged.
  [[nodiscard]] Result<void> load(const Step& step);

  // Applies a data step from what read_step_data read of it.
  void apply(const Step& step, const StepData& data);

  // A data step that made part of what the sources serve: the line to read again.
  struct Made {
    std::size_t part = 0, line = 0;
    bool recorded = false;
    std::string text;
  };
  // The data steps that made what the sources serve now, one for each thing a step sets (the
  // listing, a station's forecast of a day, a station's observations, the fees, a recorded
  // scan's books, an event), in the order applied: applied in that order to new sources,
  // they serve the same.
  std::vector<Made> made_by() const;

  // The forecast cache decisions of the scan about to run (Step::fresh).
  void set_fresh(nlohmann::json fresh) { fresh_ = std::move(fresh); }

  // The bodies as the period read them: shared, never parsed again.
  [[nodiscard]] Result<Body> listing() override;
  [[nodiscard]] Result<Body> forecast(const Station& station,
                                      const std::vector<std::string>& models,
                                      date::year_month_day date) override;
  [[nodiscard]] Result<clob::FeeDetails> fees(const gamma::BucketMarket& market) override;
  [[nodiscard]] Result<Body> observations(const Station& station) override;
  std::optional<clob::TopOfBook> top_of_book(std::string_view token_id) override;
  [[nodiscard]] Result<std::optional<Body>> event_by_slug(std::string_view slug) override;
  bool forecast_fresh(std::string_view key, bool cache_says) override;

 private:
  const Feed* feed_ = nullptr;
  std::optional<Result<Body>> listing_;
  std::map<std::string, Error, std::less<>> forecast_errors_;     // station or station|date
  std::map<std::string, Error, std::less<>> observation_errors_;  // station
  std::map<std::string, Result<Body>, std::less<>> events_;       // slug; no text: unknown
  // The tops of book of a recorded scan; while set, top_of_book answers only from them.
  std::shared_ptr<const ScanBooks> scan_books_;
  nlohmann::json fresh_;
  std::map<std::string, Body, std::less<>> forecasts_;     // station -> response
  std::map<std::string, Body, std::less<>> observations_;  // station -> reports
  std::shared_ptr<const FeeTable> fees_;                   // none before a fees step
  // Notes `step` (whose station and day key is `dated`) as the one that made what it sets.
  void note_made(const Step& step, const std::string& dated);

  // What made_by says: what the step set -> when it was applied, and the step.
  std::map<std::string, std::pair<std::uint64_t, Made>, std::less<>> made_;
  std::uint64_t applied_ = 0;
};

// Reads a fees file's JSON: market id -> {"rate": number, "exponent": whole number (default
// 1), "taker_only": boolean (default false)}, numbers as JSON numbers or decimal texts,
// "default" applying to markets not named.
[[nodiscard]] Result<std::pair<std::map<std::string, clob::FeeDetails, std::less<>>,
                               std::optional<clob::FeeDetails>>>
parse_fees(const nlohmann::json& value);

}  // namespace korrin::driver
