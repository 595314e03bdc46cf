#pragma once
// A stand-in for the outside world in driver job tests: a recorded listing and per-station
// observation bodies, served as the live sources would serve them at the installed clock's
// time (reports later than now are not yet published).

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "sources/sources.h"

namespace korrin::test_support {

class RecordedSources : public driver::Sources {
 public:
  nlohmann::json listing_json = nlohmann::json::array();
  std::map<std::string, nlohmann::json> observations_by_station;  // station code -> reports
  std::map<std::string, int> observation_calls;                   // station code -> fetches

  Result<driver::Body> listing() override;
  Result<driver::Body> forecast(const driver::Station& station,
                                const std::vector<std::string>& models,
                                date::year_month_day date) override;
  Result<clob::FeeDetails> fees(const gamma::BucketMarket& market) override;
  // The station's reports whose "obsTime" is not after clock::utc_now(); fails for a
  // station without a recording.
  Result<driver::Body> observations(const driver::Station& station) override;
};

// The instant of a "YYYY-MM-DDTHH:MM:SSZ" text; throws on any other text.
date::sys_seconds utc_instant(const std::string& utc);
// One report: {"obsTime": unix seconds of `utc` ("2026-11-01T04:30:00Z"), "temp": celsius}.
nlohmann::json report(const std::string& utc, double celsius);

// A station table of New York (KLGA) and Shanghai (ZSPD), in the stations TOML format.
inline constexpr const char* kStations = R"(
[[station]]
code = "KLGA"
city = "New York City"
latitude = 40.7769
longitude = -73.874
timezone = "America/New_York"

[[station]]
code = "ZSPD"
city = "Shanghai"
latitude = 31.1434
longitude = 121.805
timezone = "Asia/Shanghai"
)";

}  // namespace korrin::test_support
