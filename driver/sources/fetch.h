#pragma once
// Reading an outside source: a local file or an http(s) URL (libcurl). Every request to a
// service goes through here, so timeouts, retries, rate limits and the pace per host are the
// same for the listing, the books, the forecasts, the fees and the observations.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "korrin/error.h"

namespace korrin::driver {

// Waits `delay`; tests put a recorder here so that retries take no time.
using Sleeper = std::function<void(std::chrono::milliseconds delay)>;

struct FetchOptions {
  std::chrono::seconds timeout{20};
  std::size_t max_bytes = 256u << 20;  // a larger body (sent or decoded) is refused
  // Further attempts after a timeout, a transport failure, a body cut short or undecodable,
  // a 5xx or a 429; 0 asks once.
  int retries = 2;
  // The wait before the first retry, doubled before each next one up to `backoff_max`.
  std::chrono::milliseconds backoff{250};
  std::chrono::milliseconds backoff_max{8000};
  // A 429's Retry-After (seconds or an HTTP date) is waited, but never longer than this.
  std::chrono::seconds retry_after_max{60};
  // The least time between the starts of two requests to one host (scheme, host and port),
  // kept across threads and across every caller in the process.
  std::chrono::milliseconds host_interval{0};
  Sleeper sleep;  // empty: std::this_thread::sleep_for
};

// One HTTP request: a GET, or a POST of `json_body` as application/json when it is set.
struct HttpRequest {
  std::string url;
  std::optional<std::string> json_body;
};

// Whether `location` is an http:// or https:// URL rather than a file path.
bool is_url(std::string_view location);

// The body at `location`: the file's bytes, or the body of a 2xx answer to a GET. Redirects
// are followed (at most 5), from an https URL only to https. Errors show the URL as
// url_for_log() does. A failure is an HTTP answer outside 2xx (Error::http: its status and
// kind, RateLimited for 429), a transport failure, timeout, a body cut short or undecodable
// (decode_body(); retried as a timeout is) or a body over `max_bytes` before or after
// decoding (Unavailable), or a local file that cannot be read (Error::os with the errno: NotFound
// when missing) or is over `max_bytes` (InvalidInput). URLs are retried as `options` says.
[[nodiscard]] Result<std::string> fetch(const std::string& location,
                                        const FetchOptions& options = {});

// The body of a 2xx answer to `request` (an http(s) URL only), retried as `options` says;
// failures as for fetch(). TLS peers are always verified: nothing here turns that off.
[[nodiscard]] Result<std::string> http_request(const HttpRequest& request,
                                               const FetchOptions& options = {});

// `body` as it was before the codings of `content_encoding` (a Content-Encoding header's
// value: the codings in the order they were applied, comma-separated; empty or "identity" for
// none) were applied: gzip (or x-gzip) and deflate, through zlib. Fails (Unavailable) on a
// stream that stops before its end ("truncated body"), a stream its coding cannot read or a
// coding not asked for ("undecodable body"), or more than `max_bytes` decoded ("larger
// than"), which is refused as it grows, never buffered whole.
[[nodiscard]] Result<std::string> decode_body(std::string_view content_encoding, std::string body,
                                              std::size_t max_bytes);

// The protocols a fetch of `url` may be redirected to (libcurl's list): "https" from an
// https URL, so a secure request never continues in the clear; "http,https" otherwise.
const char* redirect_protocols(std::string_view url);

// `url` as it may be logged or shown: without its query, fragment, user and password (API
// keys travel there). A text that is not a URL is returned as it is.
std::string url_for_log(std::string_view url);

// The scheme, host and port of `url` ("https://example.com:8443"), the key of the pace per
// host; the whole text when it is not a URL.
std::string url_origin(std::string_view url);

// `text` with every byte outside the unreserved URL set percent-encoded.
std::string url_encode(std::string_view text);

}  // namespace korrin::driver
