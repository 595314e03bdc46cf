/*
 * Finds the highest or lowest temperature among a JSON array of observations that fall on one
 * calendar date in a given time zone. Each element passes through checks of its time, its local
 * date and its temperature, and one that fails is skipped without failing the whole. The result is
 * absent when no element survives, and values are returned in the unit they arrive in.
 */
#include "korrin/metar.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

namespace korrin::metar {
namespace {

using json = nlohmann::json;

// Instants the calendar can place in any zone (a day's margin inside the date library's years).
bool in_calendar_range(std::int64_t seconds) {
  // Starting on January 2 and stopping before December 30 leaves room for the zone's offset to
  // move an instant either way without leaving the supported years.
  static constexpr date::sys_days kFirst{date::year::min() / date::January / 2};
  static constexpr date::sys_days kLast{date::year::max() / date::December / 30};
  const date::sys_seconds first = kFirst;
  const date::sys_seconds last = kLast;
  return seconds >= first.time_since_epoch().count() && seconds < last.time_since_epoch().count();
}

std::optional<std::int64_t> obs_time(const json& obs) {
  const auto it = obs.find("obsTime");
  if (it == obs.end() || !it->is_number_integer()) return std::nullopt;
  // Non-negative JSON integers are stored unsigned; one above INT64_MAX would turn negative in the
  // conversion below.
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return it->get<std::int64_t>();
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A decimal float with optional sign, point and exponent; "inf", "infinity" and "nan" in any
// case are accepted.
std::optional<double> parse_decimal(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // With the plus removed, "+-5" would otherwise be read as -5.
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0.0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
  // Refuses trailing text such as "12C", and numbers beyond a double's range such as "1e999".
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::optional<double> temperature(const json& obs) {
  const auto it = obs.find("temp");
  if (it == obs.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) return parse_decimal(it->get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace

Result<const date::time_zone*> find_zone(std::string_view name) {
  // The date library reports an unknown name by throwing; the exception becomes an error result
  // here.
  try {
    return date::locate_zone(name);
  } catch (const std::exception& e) {
    return fail(ErrorKind::NotFound,
                "unknown time zone \"" + std::string(name) + "\": " + e.what());
  }
}

std::optional<double> extreme_from_obs(const nlohmann::json& body, const date::time_zone& tz,
                                       date::year_month_day target_date, gamma::ExtremeKind kind) {
  if (!body.is_array()) return std::nullopt;
  const date::local_days day{target_date};
  std::optional<double> extreme;
  for (const json& obs : body) {
    if (!obs.is_object()) continue;
    const auto seconds = obs_time(obs);
    if (!seconds || !in_calendar_range(*seconds)) continue;
    const date::sys_seconds at{std::chrono::seconds(*seconds)};
    // Compares local dates, not a 24-hour span, so days lengthened or shortened by a clock change
    // come out right. At UTC+2, 23:30 UTC on May 1 is 01:30 on May 2 and counts for May 2.
    if (date::floor<date::days>(tz.to_local(at)) != day) continue;
    const auto t = temperature(obs);
    if (!t) continue;
    if (!extreme) {
      // The first reading is taken even if NaN; any later number replaces it, so the result is NaN
      // only when every reading was.
      extreme = *t;
    } else {
      // fmax/fmin take the other operand when one is NaN.
      extreme =
          kind == gamma::ExtremeKind::Highest ? std::fmax(*extreme, *t) : std::fmin(*extreme, *t);
    }
  }
  return extreme;
}

}  // namespace korrin::metar
