#pragma once
// Reading an outside source: a local file or an http(s) URL (libcurl).

#include <chrono>
#include <string>
#include <string_view>

#include "error.h"

namespace korrin::driver {

struct FetchOptions {
  std::chrono::seconds timeout{20};
  std::size_t max_bytes = 256u << 20;  // a larger body is refused rather than buffered
};

// Whether `location` is an http:// or https:// URL rather than a file path.
bool is_url(std::string_view location);

// The body at `location`: the file's bytes, or the body of a 2xx answer to a GET. A failure
// is an HTTP answer outside 2xx (Error::http: its status and kind, RateLimited for 429), a
// transport failure, timeout or body over `max_bytes` (Unavailable), or a local file that
// cannot be read (Error::os with the errno: NotFound when missing) or is over `max_bytes`
// (InvalidInput).
[[nodiscard]] Result<std::string> fetch(const std::string& location,
                                        const FetchOptions& options = {});

// `text` with every byte outside the unreserved URL set percent-encoded.
std::string url_encode(std::string_view text);

}  // namespace korrin::driver
