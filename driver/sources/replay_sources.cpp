/*
 * Turns a recorded period on disk into a checked list of steps and then plays it back as a set of
 * data sources. load_timeline parses timeline.jsonl and resolves the file names, but the data
 * files themselves are read only when ReplaySources::load is given their step. Each data step
 * replaces the matching part of the stored state, and the getters answer from that state, so their
 * answers depend on which steps were loaded before and in what order. Until the first step of its
 * kind arrives, a getter for listings, forecasts, fees or observations fails with NotFound. Order
 * books bypass this state and come from the feed.
 */
#include "sources/replay_sources.h"

#include <fmt/format.h>

#include "feed/feed.h"
#include "json_text.h"
#include "sources/fetch.h"
#include "sources/files.h"
#include "sources/live_sources.h"
#include "store.h"

namespace korrin::driver {
namespace {

using nlohmann::json;

struct TypeName {
  const char* name;
  StepType type;
};
// One table serves both directions: read_step goes from name to type, step_name from type to name.
// A StepType without a row here would be refused in a timeline as unknown and printed as "?".
constexpr TypeName kTypes[] = {
    {"listing", StepType::Listing}, {"forecast", StepType::Forecast},
    {"fees", StepType::Fees},       {"observations", StepType::Observations},
    {"book", StepType::Book},       {"scan", StepType::Scan},
    {"settle", StepType::Settle},   {"calibrate", StepType::Calibrate},
};

// Used twice: read_step demands a "file" for these types, and load returns early for the others. A
// type added here also needs a case in the switch of load, or its file would be read and then
// dropped.
bool needs_file(StepType type) {
  return type == StepType::Listing || type == StepType::Forecast || type == StepType::Fees ||
         type == StepType::Observations;
}

bool needs_station(StepType type) {
  return type == StepType::Forecast || type == StepType::Observations;
}

// Whether `path` is `folder` or lies below it (both resolved, so compared part by part).
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  // Comparing whole parts matters: for the folder /a/b, the path /a/bc/x fails because "bc"
  // differs from "b", while a plain text prefix test would accept it.
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // the empty last part of a folder path ending in "/"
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
  // has_root_path is wider than is_absolute: on Windows a name with only a drive or only a leading
  // slash is not absolute, yet operator/ below would still drop part or all of `dir` for it.
  if (relative.has_root_path()) {
    return fail(
        ErrorKind::InvalidInput,
        fmt::format(
            "file \"{}\" is an absolute path; a period names its files relative to its folder",
            name));
  }
  // The test is on whole parts, so "a..b" passes, while "sub/../x" is refused even though it would
  // end up inside the folder.
  for (const auto& part : relative) {
    if (part == "..") {
      return fail(ErrorKind::InvalidInput,
                  fmt::format("file \"{}\" leaves the period's folder (\"..\" is refused)", name));
    }
  }
  const auto path = dir / relative;
  std::error_code ec;
  // This follows links, so a link to a regular file passes here and is judged by its target below.
  // With `ec` given, a missing file yields false instead of an exception.
  if (!std::filesystem::is_regular_file(path, ec)) {
    return fail(ErrorKind::NotFound, fmt::format("file {} does not exist", path.string()));
  }
  const auto real_dir = std::filesystem::canonical(dir, ec);
  const auto real_file = ec ? real_dir : std::filesystem::canonical(path, ec);
  if (ec || !lies_within(real_file, real_dir)) {
    return fail(
        ErrorKind::InvalidInput,
        fmt::format("file \"{}\" leads outside the period's folder (through a link)", name));
  }
  // The resolved paths serve only the check; the step keeps the path as composed from `dir` and
  // the name.
  return path;
}

// One line of the timeline; the error says what is wrong with it (the caller adds where).
Result<Step> read_step(json&& line, const std::filesystem::path& dir) {
  if (!line.is_object())
    return fail(ErrorKind::InvalidInput, fmt::format("a JSON {}, not an object", line.type_name()));
  // Step::line stays 0 here; load_timeline sets it, as only the caller knows the line number.
  Step step;
  const auto at = line.find("at");
  if (at == line.end() || !at->is_string()) return fail(ErrorKind::InvalidInput, "no \"at\" time");
  const auto when = store::parse_timestamp(at->get<std::string>());
  if (!when)
    return fail(ErrorKind::InvalidInput,
                fmt::format("\"at\" {} is not an RFC 3339 time", at->dump()));
  step.at = *when;
  const auto type = line.find("type");
  if (type == line.end() || !type->is_string()) return fail(ErrorKind::InvalidInput, "no \"type\"");
  const auto name = type->get<std::string>();
  // A fresh Step already has the type Scan, so the type alone cannot tell an unmatched name from a
  // real "scan" line; this flag does.
  bool known = false;
  for (const auto& t : kTypes) {
    if (name == t.name) {
      step.type = t.type;
      known = true;
    }
  }
  if (!known) return fail(ErrorKind::InvalidInput, fmt::format("unknown type \"{}\"", name));
  if (needs_station(step.type)) {
    const auto station = line.find("station");
    if (station == line.end() || !station->is_string() || station->get<std::string>().empty()) {
      return fail(ErrorKind::InvalidInput, fmt::format("a {} line needs a \"station\"", name));
    }
    step.station = station->get<std::string>();
  }
  // Checking the file now makes a missing one fail while the timeline loads, before a single step
  // is replayed. Its content is not looked at until ReplaySources::load.
  if (needs_file(step.type)) {
    const auto file = line.find("file");
    if (file == line.end() || !file->is_string() || file->get<std::string>().empty()) {
      return fail(ErrorKind::InvalidInput, fmt::format("a {} line needs a \"file\"", name));
    }
    auto path = period_file(dir, file->get<std::string>());
    if (!path) return tl::unexpected(path.error());
    step.file = std::move(*path);
  }
  if (step.type == StepType::Book) {
    const auto message = line.find("message");
    if (message == line.end())
      return fail(ErrorKind::InvalidInput, "a book line needs a \"message\"");
    // Only the presence of the key is checked, so any JSON value gets through here, even null.
    step.message = std::move(*message);
  }
  return step;
}

// The file of a data step as text and JSON; errors name the file.
Result<std::pair<std::string, json>> read_json_file(const Step& step) {
  // Both forms are returned because load needs both: the parsed value to check the shape, and the
  // text to store for the sources that hand out raw responses.
  auto text = read_file(step.file);
  if (!text) {
    return tl::unexpected(text.error().with_context(
        fmt::format("cannot read {} file {}", step_name(step.type), step.file.string())));
  }
  auto value =
      parse_json(*text, fmt::format("{} file {}", step_name(step.type), step.file.string()));
  if (!value) return tl::unexpected(value.error());
  return std::make_pair(std::move(*text), std::move(*value));
}

// One entry of a fees file, read as the live fee source reads it (parse_fee_object), so that
// a recorded fee and a live one never differ; an entry needs a numeric "rate".
Result<clob::FeeDetails> read_fee(const json& entry) {
  if (!entry.is_object()) return fail(ErrorKind::InvalidInput, "not an object");
  const auto rate = entry.find("rate");
  if (rate == entry.end() || !rate->is_number())
    return fail(ErrorKind::InvalidInput, "no numeric \"rate\"");
  return parse_fee_object(entry);
}

}  // namespace

const char* step_name(StepType type) {
  for (const auto& t : kTypes) {
    if (t.type == type) return t.name;
  }
  return "?";
}

Result<Timeline> load_timeline(const std::filesystem::path& dir) {
  const auto path = dir / "timeline.jsonl";
  auto text = read_file(path);
  if (!text) {
    return tl::unexpected(
        text.error().with_context(fmt::format("cannot read timeline {}", path.string())));
  }
  Timeline timeline;
  timeline.dir = dir;
  // Lines are read in place: a recorded month's timeline runs to hundreds of megabytes.
  const std::string_view all(*text);
  std::size_t number = 0;
  // The loop has no step of its own, as `begin` jumps past each newline. For "a\nb" (3 characters)
  // it goes 0, 2, 4: the last line has no newline, so `end` is 3 and `begin` becomes 4, which ends
  // the loop.
  for (std::size_t begin = 0; begin < all.size();) {
    const std::size_t newline = all.find('\n', begin);
    const std::size_t end = newline == std::string_view::npos ? all.size() : newline;
    const std::string_view line = all.substr(begin, end - begin);
    begin = end + 1;
    // Counted before the blank-line test, so that the number in messages and in Step::line matches
    // the line in the file.
    ++number;
    // The '\r' lets the empty lines of a file with CRLF endings count as blank too.
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    auto value = parse_json(line, "timeline line");
    if (!value)
      return fail(ErrorKind::InvalidInput,
                  fmt::format("{}:{}: not a JSON object", path.string(), number));
    auto step = read_step(std::move(*value), dir);
    if (!step) {
      return tl::unexpected(step.error().with_context(fmt::format("{}:{}", path.string(), number)));
    }
    // Equal times are allowed, and such steps keep their file order.
    if (!timeline.steps.empty() && step->at < timeline.steps.back().at) {
      return fail(ErrorKind::InvalidInput,
                  fmt::format("{}:{}: time goes back from the line before", path.string(), number));
    }
    step->line = number;
    timeline.steps.push_back(std::move(*step));
  }
  // A file of blank lines ends here too, so a Timeline that is returned has at least one step.
  if (timeline.steps.empty())
    return fail(ErrorKind::InvalidInput, fmt::format("{}: no steps", path.string()));
  return timeline;
}

// Both parts are built locally and returned together, so one bad entry rejects the whole file and
// load keeps the fees it had.
Result<std::pair<std::map<std::string, clob::FeeDetails, std::less<>>,
                 std::optional<clob::FeeDetails>>>
parse_fees(const json& value) {
  if (!value.is_object()) return fail(ErrorKind::InvalidInput, "not an object of market ids");
  std::map<std::string, clob::FeeDetails, std::less<>> fees;
  std::optional<clob::FeeDetails> fallback;
  for (const auto& [market, entry] : value.items()) {
    auto fee = read_fee(entry);
    if (!fee) return tl::unexpected(fee.error().with_context(fmt::format("entry {}", market)));
    // The name "default" is reserved: it stays out of the map and so is not found as a market id.
    if (market == "default") {
      fallback = *fee;
    } else {
      fees.emplace(market, *fee);
    }
  }
  return std::make_pair(std::move(fees), fallback);
}

Result<json> ReplaySources::load(const Step& step) {
  if (!needs_file(step.type)) return json();
  auto read = read_json_file(step);
  if (!read) return tl::unexpected(read.error());
  // These names refer into `read`, so moving from them below takes the text and the value without
  // a copy.
  auto& [text, parsed] = *read;
  json* value = &parsed;
  switch (step.type) {
    case StepType::Listing:
      if (!value->is_array()) {
        return fail(ErrorKind::InvalidInput,
                    fmt::format("listing file {} holds a JSON {}, not an array of events",
                                step.file.string(), value->type_name()));
      }
      listing_ = std::move(text);
      // The explicit move is needed: `parsed` is a reference into the pair, and returning it by
      // name alone would copy the whole listing.
      return std::move(parsed);
    case StepType::Forecast:
      if (!value->is_object()) {
        return fail(ErrorKind::InvalidInput,
                    fmt::format("forecast file {} holds a JSON {}, not a response object",
                                step.file.string(), value->type_name()));
      }
      // Replaces only this station's text. The key is the timeline's "station" exactly as written,
      // and forecast() looks it up by Station::code, so the two must be spelled alike.
      forecasts_[step.station] = std::move(text);
      return json();
    case StepType::Observations:
      if (!value->is_array()) {
        return fail(ErrorKind::InvalidInput,
                    fmt::format("observations file {} holds a JSON {}, not an array of reports",
                                step.file.string(), value->type_name()));
      }
      observations_[step.station] = std::move(text);
      return json();
    case StepType::Fees: {
      auto fees = parse_fees(*value);
      if (!fees) {
        return tl::unexpected(
            fees.error().with_context(fmt::format("fees file {}", step.file.string())));
      }
      // A fees file replaces the earlier one as a whole. If the old file had a "default" and the
      // new one has none, the default is gone as well.
      fees_ = std::move(fees->first);
      default_fees_ = fees->second;
      // Set even when the file holds an empty object, so that fees() can tell "nothing loaded yet"
      // from "this market is not covered".
      fees_loaded_ = true;
      return json();
    }
    default:
      return json();
  }
}

Result<std::string> ReplaySources::listing() {
  if (!listing_) return fail(ErrorKind::NotFound, "the period has no listing yet");
  return *listing_;
}

Result<std::string> ReplaySources::forecast(const Station& station,
                                            const std::vector<std::string>& models,
                                            date::year_month_day date) {
  (void)models;
  (void)date;
  // The lookup is by station alone: the latest loaded response answers whatever models and date
  // are asked for.
  const auto it = forecasts_.find(station.code);
  if (it == forecasts_.end()) {
    return fail(ErrorKind::NotFound,
                fmt::format("the period has no forecast for station {} yet", station.code));
  }
  return it->second;
}

Result<clob::FeeDetails> ReplaySources::fees(const gamma::BucketMarket& market) {
  // The market's own entry wins over the default; the two errors below apply only when neither
  // exists.
  if (const auto it = fees_.find(market.market_id); it != fees_.end()) return it->second;
  if (default_fees_) return *default_fees_;
  if (!fees_loaded_) return fail(ErrorKind::NotFound, "the period has no fee parameters yet");
  return fail(ErrorKind::NotFound,
              fmt::format("no fee parameters for market {}", market.market_id));
}

Result<std::string> ReplaySources::observations(const Station& station) {
  const auto it = observations_.find(station.code);
  if (it == observations_.end()) {
    return fail(ErrorKind::NotFound,
                fmt::format("the period has no observations for station {} yet", station.code));
  }
  return it->second;
}

std::optional<clob::TopOfBook> ReplaySources::top_of_book(std::string_view token_id) {
  if (feed_ == nullptr) return std::nullopt;
  return feed_->top_of_book(token_id);
}

}  // namespace korrin::driver
