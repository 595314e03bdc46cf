/*
 * Reduces an ensemble response to one daily extreme per member, grouped by selector. The hourly
 * times are read first and become a mask of the hours that fall on the station's local day. Each
 * series is then attributed to a selector by its key, checked over its full length and reduced
 * over that mask. Values are gathered with their member numbers and sorted at the end, because the
 * order of keys in the JSON object is not member order. Exceptions thrown on the way become
 * ordinary failures at the public entry.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <sstream>

#include "korrin/json_text.h"
#include "korrin/openmeteo.h"
#include "korrin/regex.h"

namespace korrin::openmeteo {
namespace {

using json = nlohmann::json;

constexpr std::string_view kVariable = "temperature_2m";
constexpr std::string_view kMemberTag = "_member";

// A member series key: member 0 has no "_memberNN" part; `suffix` is empty without a model.
struct MemberKey {
  unsigned member = 0;
  // Points into the key given to `parse_member_key`, so it must not outlive that text.
  std::string_view suffix;
};

// "temperature_2m_member03_gfs_seamless" gives member 3 with suffix "gfs_seamless", and a bare
// "temperature_2m" gives member 0 with no suffix. Keys such as "time" give nothing.
std::optional<MemberKey> parse_member_key(std::string_view key) {
  if (!key.starts_with(kVariable)) return std::nullopt;
  std::string_view rest = key.substr(kVariable.size());
  MemberKey out;
  if (rest.starts_with(kMemberTag)) {
    rest.remove_prefix(kMemberTag.size());
    std::size_t digits = 0;
    // Six digits at most keep the number below 1000000, so it cannot overflow. A seventh digit
    // stays in `rest` and fails the underscore test below.
    while (digits < rest.size() && digits < 6 && rest[digits] >= '0' && rest[digits] <= '9') {
      out.member = out.member * 10 + static_cast<unsigned>(rest[digits] - '0');
      ++digits;
    }
    // A tag without a number is refused rather than read as member 0.
    if (digits == 0) return std::nullopt;
    rest.remove_prefix(digits);
  }
  if (rest.empty()) return out;
  if (rest.size() < 2 || rest.front() != '_') return std::nullopt;  // another variable
  // Whatever follows the underscore passes as a suffix here: "temperature_2m_max" gives "max". It
  // is `owner` that drops such a key when no selector matches it.
  out.suffix = rest.substr(1);
  return out;
}

// The selector that owns `key`, as an index into `selectors`; absent when none does.
std::optional<std::size_t> owner(std::string_view key, const MemberKey& parsed,
                                 const std::vector<std::string>& selectors) {
  // A suffix that matches the sole selector is accepted as well; one that does not makes the key
  // foreign.
  if (selectors.size() == 1) {
    // A one-model request is answered without suffixes.
    if (parsed.suffix.empty() || key_matches_model(key, selectors.front())) return 0;
    return std::nullopt;
  }
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < selectors.size(); ++i) {
    if (!key_matches_model(key, selectors[i])) continue;
    // With selectors "gfs" and "gfs_seamless", the key "temperature_2m_gfs_seamless" matches both,
    // and the longer one must win or its members would land in the wrong ensemble. The strict
    // comparison keeps the first of two equally long selectors.
    if (!best || selectors[i].size() > selectors[*best].size()) best = i;
  }
  return best;
}

// Instants the calendar can place in any zone (a day's margin inside the date library's years).
bool in_calendar_range(date::sys_seconds t) {
  static constexpr date::sys_days kFirst{date::year::min() / date::January / 2};
  static constexpr date::sys_days kLast{date::year::max() / date::December / 30};
  return t >= kFirst && t < kLast;
}

// The date library's %S reader trips GCC's maybe-uninitialized analysis once inlined here.
#if defined(__GNUC__) && !defined(__clang__)  // clang has no such warning
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
std::optional<date::local_seconds> parse_local_time(const std::string& text) {
  // Only the exact digit forms reach the date library: its %S reader converts a seconds field
  // it could not read (none after a colon, a sign, a stray byte) from a value never set.
  static const regex::Pattern shape("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}(?::[0-9]{2})?",
                                    regex::Pattern::Span::Whole);
  if (!shape.search(text)) return std::nullopt;
  std::istringstream in(text);
  // "2099-01-01T00:00" has 16 characters and the form with seconds has 19, so once the shape has
  // matched, the length alone picks the format.
  date::local_seconds t;
  in >> date::parse(text.size() > 16 ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%dT%H:%M", t);
  // The shape checks digits, not values: a month 13 gets past it and fails here.
  if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return t;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The UTC instant of every hourly time. Texts are local times at the response's one offset.
Result<std::vector<date::sys_seconds>> read_times(const json& body, const json& times) {
  // Stays absent when the response gives no offset, which is accepted as long as the times are
  // Unix seconds.
  std::optional<std::int64_t> offset;
  const auto off = body.find("utc_offset_seconds");
  if (off != body.end()) {
    if (!off->is_number_integer())
      return fail(ErrorKind::InvalidInput,
                  "ensemble response: utc_offset_seconds is not an integer");
    // An unsigned value too large for a signed integer could wrap into the accepted range. Any
    // unsigned value above one day is therefore replaced by 86401, which the next test refuses.
    const auto value = off->is_number_unsigned() && off->get<std::uint64_t>() > 86'400
                           ? std::int64_t{86'401}
                           : off->get<std::int64_t>();
    if (value < -86'400 || value > 86'400) {
      return fail(ErrorKind::InvalidInput,
                  fmt::format("ensemble response: utc_offset_seconds {} out of range", value));
    }
    offset = value;
  }
  std::vector<date::sys_seconds> out;
  out.reserve(times.size());
  for (const json& t : times) {
    date::sys_seconds at;
    if (t.is_string()) {
      if (!offset)
        return fail(ErrorKind::InvalidInput,
                    "ensemble response: local times without utc_offset_seconds");
      const auto local = parse_local_time(t.get_ref<const std::string&>());
      if (!local) {
        return fail(ErrorKind::InvalidInput,
                    fmt::format("ensemble response: time {} does not parse", t.dump()));
      }
      // Local time is UTC plus the offset, so the offset is subtracted: 08:00 at an offset of
      // 28800 seconds is 00:00 UTC.
      at = date::sys_seconds(local->time_since_epoch() - std::chrono::seconds(*offset));
    } else if (t.is_number_integer() &&
               !(t.is_number_unsigned() &&
                 t.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
      at = date::sys_seconds(std::chrono::seconds(t.get<std::int64_t>()));
    } else {
      return fail(
          ErrorKind::InvalidInput,
          fmt::format("ensemble response: time {} is neither text nor Unix seconds", t.dump()));
    }
    // A 64-bit count of seconds reaches far beyond the years the calendar can hold, and the zone
    // conversion in `parse` relies on this check having passed.
    if (!in_calendar_range(at)) {
      return fail(ErrorKind::InvalidInput,
                  fmt::format("ensemble response: time {} out of range", t.dump()));
    }
    out.push_back(at);
  }
  return out;
}

// The member's extreme over the hours on the day; absent when every such value is null.
Result<std::optional<double>> member_extreme(std::string_view key, const json& series,
                                             const std::vector<bool>& on_day,
                                             gamma::ExtremeKind kind) {
  // `on_day` is indexed by hour, so a series of another length could not be matched to the times.
  if (!series.is_array() || series.size() != on_day.size()) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("ensemble response: series {} is not an array of {} values", key,
                            on_day.size()));
  }
  // For Highest, the values 1.5, null, 4.0, 9.0 with only the first three hours on the day give
  // 4.0.
  std::optional<double> extreme;
  for (std::size_t i = 0; i < on_day.size(); ++i) {
    const json& v = series[i];
    if (v.is_null()) continue;
    // Tested before the day is looked at, so a text value at an hour outside the day still fails
    // the whole response.
    if (!v.is_number()) {
      return fail(ErrorKind::InvalidInput,
                  fmt::format("ensemble response: series {} holds {}", key, v.dump()));
    }
    if (!on_day[i]) continue;
    const double x = v.get<double>();
    if (!extreme) {
      extreme = x;
    } else {
      extreme = kind == gamma::ExtremeKind::Highest ? std::max(*extreme, x) : std::min(*extreme, x);
    }
  }
  return extreme;
}

Result<std::vector<ModelEnsemble>> parse(const json& body,
                                         const std::vector<std::string>& selectors,
                                         const date::time_zone& zone,
                                         date::year_month_day target_date,
                                         gamma::ExtremeKind kind) {
  if (!body.is_object())
    return fail(ErrorKind::InvalidInput, "ensemble response: not a JSON object");
  // Comes before the search for "hourly" so that the caller gets the service's own reason instead
  // of a complaint about a missing object. An "error" that is false or not a boolean is passed
  // over.
  if (const auto err = body.find("error");
      err != body.end() && err->is_boolean() && err->get<bool>()) {
    const auto reason = body.find("reason");
    return fail(ErrorKind::InvalidInput, fmt::format("ensemble response: service error: {}",
                                                     reason != body.end() && reason->is_string()
                                                         ? reason->get_ref<const std::string&>()
                                                         : std::string("no reason given")));
  }
  const auto hourly = body.find("hourly");
  if (hourly == body.end() || !hourly->is_object()) {
    return fail(ErrorKind::InvalidInput, "ensemble response: no \"hourly\" object");
  }
  const auto times = hourly->find("time");
  if (times == hourly->end() || !times->is_array()) {
    return fail(ErrorKind::InvalidInput, "ensemble response: no \"hourly.time\" array");
  }
  const auto instants = read_times(body, *times);
  if (!instants) return tl::unexpected(instants.error());

  const date::local_days day{target_date};
  std::vector<bool> on_day(instants->size());
  bool any_hour = false;
  for (std::size_t i = 0; i < instants->size(); ++i) {
    // Each hour is converted with the zone's offset at that instant, so a day on which the clocks
    // change has 23 or 25 hours where the shift is one hour. At UTC+8, 16:00 UTC on 31 December is
    // the first hour of 1 January.
    on_day[i] = date::floor<date::days>(zone.to_local((*instants)[i])) == day;
    any_hour = any_hour || on_day[i];
  }
  // An empty time array ends here too.
  if (!any_hour) {
    return fail(ErrorKind::InvalidInput, fmt::format("ensemble response: no hour falls on {} in {}",
                                                     date::format("%F", day), zone.name()));
  }

  const auto units = body.find("hourly_units");
  // Runs parallel to `selectors`: one list of (member number, extreme) for each.
  std::vector<std::vector<std::pair<unsigned, double>>> by_selector(selectors.size());
  bool any_series = false;
  for (const auto& [key, series] : hourly->items()) {
    const auto parsed = parse_member_key(key);
    if (!parsed) continue;
    const auto index = owner(key, *parsed, selectors);
    if (!index) continue;
    // Set before the values are read, so a series with nothing but nulls on the day still counts
    // as belonging to a model. The result then lacks that ensemble, but the parse does not fail.
    any_series = true;
    // Units are optional: a missing or non-text unit is accepted, and only a stated unit other
    // than "°C" is refused. This keeps, say, Fahrenheit values out of an ensemble that is defined
    // in Celsius.
    if (units != body.end() && units->is_object()) {
      const auto unit = units->find(key);
      if (unit != units->end() && unit->is_string() &&
          unit->get_ref<const std::string&>() != "°C") {
        return fail(ErrorKind::InvalidInput,
                    fmt::format("ensemble response: series {} is in {}, not °C", key,
                                unit->get_ref<const std::string&>()));
      }
    }
    const auto extreme = member_extreme(key, series, on_day, kind);
    if (!extreme) return tl::unexpected(extreme.error());
    // Two layers are open here: the failure was returned above, and an empty optional means the
    // member had no value on the day.
    if (*extreme) by_selector[*index].emplace_back(parsed->member, **extreme);
  }
  if (!any_series) {
    return fail(ErrorKind::InvalidInput,
                "ensemble response: no temperature series belongs to any requested model");
  }

  std::vector<ModelEnsemble> out;
  // Ensembles come out in the order of `selectors`. A selector listed twice yields one ensemble,
  // since `owner` gives a tie to the first.
  for (std::size_t i = 0; i < selectors.size(); ++i) {
    auto& members = by_selector[i];
    if (members.empty()) continue;
    // Key order can put member 0 last: "temperature_2m_ncep_gefs_seamless" sorts after
    // "temperature_2m_member01_ncep_gefs_seamless". If two keys carry the same number, both values
    // stay, in key order.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Takes the selector's name, not the suffix of the key, because `missing_required_models`
    // compares names exactly.
    ModelEnsemble e{selectors[i], {}};
    e.members.reserve(members.size());
    for (const auto& m : members) e.members.push_back(m.second);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

Result<std::vector<ModelEnsemble>> parse_daily_extremes(const nlohmann::json& body,
                                                        const std::vector<std::string>& selectors,
                                                        const date::time_zone& zone,
                                                        date::year_month_day target_date,
                                                        gamma::ExtremeKind kind) {
  // The JSON, date and formatting libraries report some errors by throwing; callers of this
  // function see a failed Result instead.
  try {
    return parse(body, selectors, zone, target_date, kind);
  } catch (const std::exception& e) {
    return fail(ErrorKind::InvalidInput, fmt::format("ensemble response: {}", e.what()));
  }
}

Result<std::vector<ModelEnsemble>> parse_daily_extremes_text(
    std::string_view body, const std::vector<std::string>& selectors, const date::time_zone& zone,
    date::year_month_day target_date, gamma::ExtremeKind kind) {
  // When the text does not parse, the lambda is skipped and that failure is returned unchanged.
  return parse_json(body, "ensemble response").and_then([&](const json& parsed) {
    return parse_daily_extremes(parsed, selectors, zone, target_date, kind);
  });
}

}  // namespace korrin::openmeteo
