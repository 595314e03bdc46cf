// A Retry-After header value: retry_after_delay (whole seconds, or an HTTP date in any of its
// three forms) at instants from the clock's earliest to its latest. A wait is never negative
// nor longer than kLongestRetryAfter, and becomes the milliseconds the HTTP client
// waits without overflowing; seconds are read as they are written.

#include "korrin/retry_after.h"

#include <chrono>
#include <string_view>

#include "support.h"

using namespace korrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using std::chrono::system_clock;
  const std::string_view value = fuzz::text(data, size);
  const system_clock::time_point instants[] = {
      system_clock::time_point::min(), system_clock::time_point{},
      system_clock::from_time_t(784111777),  // 06 Nov 1994 08:49:37 GMT
      system_clock::time_point::max()};
  for (const auto now : instants) {
    const auto wait = retry_after_delay(value, now);
    if (!wait) continue;
    fuzz::check(*wait >= std::chrono::seconds(0) && *wait <= kLongestRetryAfter,
                "a wait lies between none and the longest");
    const std::chrono::milliseconds ms = *wait;
    fuzz::check(ms.count() >= 0, "a wait in milliseconds is not negative");
    // Digits alone (spaces around them aside) are the seconds themselves.
    std::string_view digits = value;
    while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t'))
      digits.remove_prefix(1);
    while (!digits.empty() &&
           (digits.back() == ' ' || digits.back() == '\t' || digits.back() == '\r'))
      digits.remove_suffix(1);
    if (!digits.empty() && digits.size() <= 9 &&
        digits.find_first_not_of("0123456789") == std::string_view::npos) {
      long long seconds = 0;
      for (const char c : digits) seconds = seconds * 10 + (c - '0');
      fuzz::check(wait->count() == seconds, "seconds are read as written");
    }
  }
  return 0;
}
