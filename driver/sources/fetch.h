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

// The body at `location`: the file's bytes, or the body of a 2xx answer to a GET. Redirects
// are followed (at most 5), from an https URL only to https. Errors show the URL as
// url_for_log() does. A failure is an HTTP answer outside 2xx (Error::http: its status and
// kind, RateLimited for 429), a transport failure, timeout or body over `max_bytes`
// (Unavailable), or a local file that cannot be read (Error::os with the errno: NotFound when
// missing) or is over `max_bytes` (InvalidInput).
[[nodiscard]] Result<std::string> fetch(const std::string& location,
                                        const FetchOptions& options = {});

// The protocols a fetch of `url` may be redirected to (libcurl's list): "https" from an
// https URL, so a secure request never continues in the clear; "http,https" otherwise.
const char* redirect_protocols(std::string_view url);

// `url` as it may be logged or shown: without its query, fragment, user and password (API
// keys travel there). A text that is not a URL is returned as it is.
std::string url_for_log(std::string_view url);

// `text` with every byte outside the unreserved URL set percent-encoded.
std::string url_encode(std::string_view text);

}  // namespace korrin::driver
