#pragma once
// The wait an HTTP Retry-After header asks for, shared by every client that honours one.

#include <chrono>
#include <optional>
#include <string_view>

namespace korrin {

// The longest wait retry_after_delay() gives (68 years): any longer one is as good as never.
inline constexpr std::chrono::seconds kLongestRetryAfter{2'147'483'647};

// The wait a Retry-After header value asks for at `now`: delta-seconds ("120"), or an HTTP
// date in any of the three forms HTTP allows (IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT",
// the obsolete RFC 850 "Sunday, 06-Nov-94 08:49:37 GMT" and asctime "Sun Nov  6 08:49:37
// 1994"); a date already past asks for none. At most kLongestRetryAfter however far the value
// reaches. Absent when the value is neither (a sign, a fraction, another zone than GMT).
[[nodiscard]] std::optional<std::chrono::seconds> retry_after_delay(
    std::string_view value, std::chrono::system_clock::time_point now);

}  // namespace korrin
