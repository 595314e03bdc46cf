#pragma once
// The table of resolution stations: code, city, position and IANA time zone. It is a TOML
// file of [[station]] tables:
//
//   [[station]]
//   code = "KLGA"
//   city = "New York City"
//   latitude = 40.7769
//   longitude = -73.8740
//   timezone = "America/New_York"
//
// Every key is required; codes are unique; the zone must exist in the system's tzdata.

#include <date/tz.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "korrin/error.h"

namespace korrin::driver {

struct Station {
  std::string code;
  std::string city;
  double latitude = 0.0;
  double longitude = 0.0;
  std::string timezone;                   // IANA name, e.g. "Asia/Shanghai"
  const date::time_zone* zone = nullptr;  // resolved once at load
};

class Stations {
 public:
  // Reads the table from TOML text; `origin` names the file in errors.
  [[nodiscard]] static Result<Stations> parse(std::string_view toml_text, std::string_view origin);
  // Reads the table from the file at `path`.
  [[nodiscard]] static Result<Stations> load(const std::filesystem::path& path);

  // The station with `code`, or an error naming it when the table has none.
  [[nodiscard]] Result<const Station*> find(std::string_view code) const;
  std::size_t size() const { return by_code_.size(); }
  // The first station of the table as written; null when the table is empty.
  const Station* first() const;

 private:
  std::map<std::string, Station, std::less<>> by_code_;
  std::vector<std::string> codes_;  // in the table's order
};

// The calendar date at instant `utc` in `zone`.
date::year_month_day local_date(const date::time_zone& zone, date::sys_seconds utc);

}  // namespace korrin::driver
