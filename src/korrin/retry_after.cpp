#include "korrin/retry_after.h"

#include <date/date.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <sstream>
#include <string>

namespace korrin {
namespace {

using std::chrono::seconds;

constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu",
                                                        "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// What follows the day name that starts `text` and `separator`, when the name is one of
// `names`. The name is never checked against the date: a peer that gets the weekday wrong
// still means the date it wrote.
std::optional<std::string_view> after_day_name(std::string_view text,
                                               const std::array<std::string_view, 7>& names,
                                               std::string_view separator) {
  for (const std::string_view name : names) {
    if (text.substr(0, name.size()) == name &&
        text.substr(name.size(), separator.size()) == separator) {
      return text.substr(name.size() + separator.size());
    }
  }
  return std::nullopt;
}

// Whether `text` has the shape `shape`, character for character: 'D' a digit, 'd' a digit or
// a space, 'A' a letter, anything else itself. The date library reads a field as far as it
// looks like a number (seconds with a fraction of any length, through a long double that can
// overflow), so only the exact forms of an HTTP date reach it.
bool has_shape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    switch (shape[i]) {
      case 'D':
        if (!digit) return false;
        break;
      case 'd':
        if (!digit && c != ' ') return false;
        break;
      case 'A':
        if (!letter) return false;
        break;
      default:
        if (c != shape[i]) return false;
    }
  }
  return true;
}

// `text` of the shape `shape` read whole with `format` (date::parse's syntax) as whole
// seconds since the epoch.
std::optional<date::sys_seconds> parse_whole(std::string_view text, std::string_view shape,
                                             const char* format) {
  if (!has_shape(text, shape)) return std::nullopt;
  std::istringstream in{std::string(text)};
  date::sys_seconds when{};
  in >> date::parse(format, when);
  if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return when;
}

// `when`, read with a two-digit year, moved to the century that puts it at most 50 years
// after `now` (RFC 9110 asks this of a recipient). Absent for a 29 February that the
// century does not have.
std::optional<date::sys_seconds> in_nearest_century(date::sys_seconds when, date::sys_seconds now) {
  const auto day = std::chrono::floor<date::days>(when);
  const date::year_month_day ymd{day};
  const int now_year =
      static_cast<int>(date::year_month_day{std::chrono::floor<date::days>(now)}.year());
  const int two_digits = ((static_cast<int>(ymd.year()) % 100) + 100) % 100;
  int year = now_year - ((now_year % 100) + 100) % 100 + two_digits;
  if (year > now_year + 50) {
    year -= 100;
  } else if (year <= now_year - 50) {
    year += 100;
  }
  const date::year_month_day moved{date::year{year}, ymd.month(), ymd.day()};
  if (!moved.ok()) return std::nullopt;
  return date::sys_days{moved} + (when - day);
}

// An HTTP date (RFC 9110 section 5.6.7) as seconds since the epoch; absent for anything else.
std::optional<date::sys_seconds> http_date(std::string_view text, date::sys_seconds now) {
  if (const auto rest = after_day_name(text, kShortDays, ", ")) {
    return parse_whole(*rest, "DD AAA DDDD DD:DD:DD GMT", "%d %b %Y %H:%M:%S GMT");
  }
  if (const auto rest = after_day_name(text, kShortDays, " ")) {
    return parse_whole(*rest, "AAA dD DD:DD:DD DDDD", "%b %e %H:%M:%S %Y");
  }
  if (const auto rest = after_day_name(text, kLongDays, ", ")) {
    const auto when = parse_whole(*rest, "DD-AAA-DD DD:DD:DD GMT", "%d-%b-%y %H:%M:%S GMT");
    if (when) return in_nearest_century(*when, now);
  }
  return std::nullopt;
}

}  // namespace

std::optional<seconds> retry_after_delay(std::string_view value,
                                         std::chrono::system_clock::time_point now) {
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  // Everything is counted in whole seconds of std::int64_t and clamped before it becomes a
  // duration: the system clock counts nanoseconds, which a date a few centuries ahead (or a
  // huge count of seconds) overflows.
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::int64_t count = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), count);
    if (ec != std::errc() || end != value.data() + value.size()) return kLongestRetryAfter;
    return std::min(seconds(count), kLongestRetryAfter);
  }
  // Whole seconds from a `now` rounded down: a date within the current second still waits
  // for its start, as rounding the wait up would.
  const auto now_s = std::chrono::floor<seconds>(now);
  const auto when = http_date(value, date::sys_seconds{now_s.time_since_epoch()});
  if (!when) return std::nullopt;
  // Both lie within a few hundred centuries of the epoch (date's years stop at 32767; the
  // clock's nanoseconds at 2262), so the difference cannot overflow.
  const std::int64_t delta = (when->time_since_epoch() - now_s.time_since_epoch()).count();
  if (delta <= 0) return seconds(0);
  return std::min(seconds(delta), kLongestRetryAfter);
}

}  // namespace korrin
