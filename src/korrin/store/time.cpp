// Timestamp text of the ledger and overflow-free time arithmetic.

#include "korrin/store/time.h"

#include <date/date.h>
#include <fmt/format.h>

#include <limits>
#include <sstream>

#include "korrin/store.h"

namespace korrin::store {
namespace {

using std::chrono::nanoseconds;
using Rep = nanoseconds::rep;

constexpr Rep kMax = std::numeric_limits<Rep>::max();
constexpr Rep kMin = std::numeric_limits<Rep>::min();
constexpr Rep kNanosPerSecond = 1'000'000'000;

Rep saturated_sub(Rep a, Rep b) {
  Rep out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? kMax : kMin;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "YYYY-MM-DDTHH:MM:SS", every field its exact digits. Only this form reaches the date library:
// its %S reader converts a seconds field it could not read ("+0", "-0", ";0") from a value
// never set.
bool is_calendar_head(std::string_view text) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !is_digit(text[i]) : text[i] != kShape[i]) return false;
  }
  return true;
}

// "+HH:MM" or "-HH:MM" with hours below 24 and minutes below 60.
bool is_offset(std::string_view text) {
  return text.size() == 6 && (text[0] == '+' || text[0] == '-') && is_digit(text[1]) &&
         is_digit(text[2]) && text[3] == ':' && is_digit(text[4]) && is_digit(text[5]) &&
         (text[1] - '0') * 10 + (text[2] - '0') < 24 && text[4] < '6';
}

}  // namespace

std::string format_timestamp(clock::WallTime at) {
  const auto day = date::floor<date::days>(at);
  const date::year_month_day ymd(day);
  const date::hh_mm_ss<nanoseconds> time(at - day);
  fmt::memory_buffer out;
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                 static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()), time.hours().count(), time.minutes().count(),
                 time.seconds().count());
  const Rep fraction = time.subseconds().count();
  if (fraction == 0) {
    // whole seconds carry no fractional part
  } else if (fraction % 1'000'000 == 0) {
    fmt::format_to(std::back_inserter(out), ".{:03}", fraction / 1'000'000);
  } else if (fraction % 1'000 == 0) {
    fmt::format_to(std::back_inserter(out), ".{:06}", fraction / 1'000);
  } else {
    fmt::format_to(std::back_inserter(out), ".{:09}", fraction);
  }
  out.append(std::string_view("+00:00"));
  return fmt::to_string(out);
}

// date::parse of whole seconds trips a false maybe-uninitialized warning in GCC 12 inside
// the library's own code, once inlined here.
#if defined(__GNUC__) && !defined(__clang__)  // clang has no such warning
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
std::optional<clock::WallTime> parse_timestamp(std::string_view text) {
  // "YYYY-MM-DDTHH:MM:SS", optional fraction, then "Z" or "+HH:MM"/"-HH:MM". The fraction is
  // taken apart here so that the calendar part can be read in whole seconds, which cannot
  // overflow for any four-digit year.
  constexpr std::size_t kHead = 19;
  if (text.size() <= kHead || !is_calendar_head(text.substr(0, kHead))) return std::nullopt;
  std::size_t pos = kHead;
  Rep fraction = 0;
  if (text[pos] == '.') {
    const std::size_t first = ++pos;
    int digits = 0;
    for (; pos < text.size() && is_digit(text[pos]); ++pos) {
      if (digits < 9) {  // finer digits than nanoseconds are dropped
        fraction = fraction * 10 + (text[pos] - '0');
        ++digits;
      }
    }
    if (pos == first) return std::nullopt;
    for (; digits < 9; ++digits) fraction *= 10;
  }
  std::string_view offset = text.substr(pos);
  if (offset == "Z" || offset == "z") offset = "+00:00";
  if (!is_offset(offset)) return std::nullopt;

  // Timestamps read in order mostly share their whole second: the calendar part is parsed
  // once per distinct second and offset. One stream per thread, reused: building a stream
  // costs more than the parse itself.
  thread_local std::string head;
  thread_local std::istringstream in;
  thread_local std::string last_head;
  thread_local date::sys_seconds last_seconds;
  head.assign(text.substr(0, kHead));
  head.append(offset);
  date::sys_seconds seconds;
  if (!last_head.empty() && head == last_head) {
    seconds = last_seconds;
  } else {
    in.clear();
    in.str(head);
    in >> date::parse("%Y-%m-%dT%H:%M:%S%Ez", seconds);
    if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
    last_head = head;
    last_seconds = seconds;
  }

  const Rep secs = seconds.time_since_epoch().count();
  if (secs >= kMax / kNanosPerSecond || secs <= kMin / kNanosPerSecond) return std::nullopt;
  return clock::WallTime(nanoseconds(secs * kNanosPerSecond + fraction));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::string Store::now() { return format_timestamp(clock::utc_now()); }

namespace detail {

std::chrono::nanoseconds minutes_span(std::int64_t minutes) {
  constexpr Rep kNanosPerMinute = 60 * kNanosPerSecond;
  Rep out = 0;
  if (__builtin_mul_overflow(minutes, kNanosPerMinute, &out))
    return nanoseconds(minutes < 0 ? kMin : kMax);
  return nanoseconds(out);
}

clock::WallTime minus(clock::WallTime at, std::chrono::nanoseconds span) {
  return clock::WallTime(nanoseconds(saturated_sub(at.time_since_epoch().count(), span.count())));
}

std::chrono::nanoseconds between(clock::WallTime earlier, clock::WallTime later) {
  return nanoseconds(
      saturated_sub(later.time_since_epoch().count(), earlier.time_since_epoch().count()));
}

std::string cutoff_minutes(std::int64_t minutes) {
  return format_timestamp(minus(clock::utc_now(), minutes_span(minutes)));
}

}  // namespace detail
}  // namespace korrin::store
