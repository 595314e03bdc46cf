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
// Files are named relative to the directory. Blank lines are skipped. examples/period/README.md
// describes the format in full.

#include <cstddef>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "error.h"
#include "sources/sources.h"

namespace korrin::driver {

class Feed;

enum class StepType { Listing, Forecast, Fees, Observations, Book, Scan, Settle, Calibrate };

// The text of a step type as the timeline writes it ("listing", ...).
const char* step_name(StepType type);

// One line of the timeline.
struct Step {
  clock::WallTime at;
  StepType type = StepType::Scan;
  std::string station;         // forecast and observations
  std::filesystem::path file;  // data steps: the file, resolved against the directory
  nlohmann::json message;      // book
  std::size_t line = 0;        // 1-based line in timeline.jsonl
};

struct Timeline {
  std::filesystem::path dir;
  std::vector<Step> steps;  // in file order, which is time order
};

// Reads `dir`/timeline.jsonl. Fails naming the file and line on a line that is not a JSON
// object, a missing or unreadable "at", a time earlier than the line before, an unknown
// type, a missing field of its type, or a data file that does not exist.
[[nodiscard]] Result<Timeline> load_timeline(const std::filesystem::path& dir);

// Serves the period's current state: what the data steps applied so far hold.
class ReplaySources : public Sources {
 public:
  // `feed`, when given, answers top_of_book. REQUIRES: it outlives the sources.
  explicit ReplaySources(const Feed* feed = nullptr) : feed_(feed) {}

  // Applies a data step by reading its file; fails naming the file when it cannot be read
  // or is not what the step needs. A failed step leaves the current state unchanged.
  // Returns the parsed listing for a listing step (null otherwise).
  [[nodiscard]] Result<nlohmann::json> load(const Step& step);

  Result<std::string> listing() override;
  Result<std::string> forecast(const Station& station, const std::vector<std::string>& models,
                               date::year_month_day date) override;
  Result<clob::FeeDetails> fees(const gamma::BucketMarket& market) override;
  Result<std::string> observations(const Station& station) override;
  std::optional<clob::TopOfBook> top_of_book(std::string_view token_id) override;

 private:
  const Feed* feed_ = nullptr;
  std::optional<std::string> listing_;
  std::map<std::string, std::string, std::less<>> forecasts_;     // station -> response
  std::map<std::string, std::string, std::less<>> observations_;  // station -> reports
  std::map<std::string, clob::FeeDetails, std::less<>> fees_;     // market id -> fees
  std::optional<clob::FeeDetails> default_fees_;
  bool fees_loaded_ = false;
};

// Reads a fees file's JSON: market id -> {"rate": number, "exponent": integer (default 1),
// "taker_only": boolean (default false)}, "default" applying to markets not named.
[[nodiscard]] Result<std::pair<std::map<std::string, clob::FeeDetails, std::less<>>,
                               std::optional<clob::FeeDetails>>>
parse_fees(const nlohmann::json& value);

}  // namespace korrin::driver
