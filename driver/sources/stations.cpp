/*
 * Builds the station table from TOML text and answers lookups on it. A file goes through load to
 * parse, which checks each entry, resolves its time zone and stops at the first fault, so a caller
 * gets a whole table or an error. The stations live in a map keyed by code, and a separate list of
 * codes keeps the order of the file. A last function turns an instant into a station's calendar
 * date.
 */
#include "sources/stations.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include "korrin/file.h"

namespace korrin::driver {
namespace {}  // namespace

Result<Stations> Stations::parse(std::string_view toml_text, std::string_view origin) {
  toml::table doc;
  try {
    doc = toml::parse(toml_text, origin);
  } catch (const toml::parse_error& e) {
    return fail(ErrorKind::InvalidInput, fmt::format("{}:{}:{}: {}", origin, e.source().begin.line,
                                                     e.source().begin.column, e.description()));
  }
  // Null both when the key is missing and when it is not an array, such as a single [station]
  // table.
  const toml::array* list = doc["station"].as_array();
  if (list == nullptr)
    return fail(ErrorKind::InvalidInput, fmt::format("{}: no [[station]] tables", origin));
  Stations out;
  std::size_t index = 0;
  for (const toml::node& node : *list) {
    ++index;
    const toml::table* t = node.as_table();
    if (t == nullptr)
      return fail(ErrorKind::InvalidInput,
                  fmt::format("{}: station #{} is not a table", origin, index));
    auto text = [&](const char* key) -> Result<std::string> {
      if (auto v = (*t)[key].value<std::string>()) return *v;
      return fail(ErrorKind::InvalidInput,
                  fmt::format("{}: station #{}: missing or non-text key {}", origin, index, key));
    };
    // A whole number such as 40 is accepted too: toml++ converts it to a double.
    auto number = [&](const char* key) -> Result<double> {
      if (auto v = (*t)[key].value<double>()) return *v;
      return fail(ErrorKind::InvalidInput,
                  fmt::format("{}: station #{}: missing or non-number key {}", origin, index, key));
    };
    Station s;
    auto code = text("code");
    if (!code) return tl::unexpected(code.error());
    auto city = text("city");
    if (!city) return tl::unexpected(city.error());
    auto lat = number("latitude");
    if (!lat) return tl::unexpected(lat.error());
    auto lon = number("longitude");
    if (!lon) return tl::unexpected(lon.error());
    auto tz = text("timezone");
    if (!tz) return tl::unexpected(tz.error());
    s.code = std::move(*code);
    s.city = std::move(*city);
    s.latitude = *lat;
    s.longitude = *lon;
    s.timezone = std::move(*tz);
    try {
      // locate_zone throws when the name is not in the tz database.
      s.zone = date::locate_zone(s.timezone);
    } catch (const std::exception&) {
      return fail(ErrorKind::InvalidInput,
                  fmt::format("{}: station {}: unknown time zone {}", origin, s.code, s.timezone));
    }
    // The code is copied first because the move empties s, and both the error below and codes_
    // still need it.
    const std::string key = s.code;
    if (!out.by_code_.emplace(key, std::move(s)).second) {
      return fail(ErrorKind::InvalidInput,
                  fmt::format("{}: station {} is listed twice", origin, key));
    }
    out.codes_.push_back(key);
  }
  return out;
}

Result<Stations> Stations::load(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) {
    return tl::unexpected(
        text.error().with_context(fmt::format("{}: cannot read the file", path.string())));
  }
  return parse(*text, path.string());
}

Result<const Station*> Stations::find(std::string_view code) const {
  // The map's transparent comparator takes the string_view without building a string. The pointer
  // returned points into the map and lives as long as its entry.
  const auto it = by_code_.find(code);
  if (it == by_code_.end())
    return fail(ErrorKind::NotFound, fmt::format("unknown station {}", code));
  return &it->second;
}

const Station* Stations::first() const {
  if (codes_.empty()) return nullptr;
  return &by_code_.find(codes_.front())->second;
}

date::year_month_day local_date(const date::time_zone& zone, date::sys_seconds utc) {
  const auto local = zone.to_local(utc);
  // Floor gives the local midnight: 02:00 UTC on 1 July is 22:00 on 30 June in New York, so the
  // date is 30 June.
  return date::year_month_day(date::floor<date::days>(local));
}

}  // namespace korrin::driver
