#include "sources/fetch.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "korrin/clock.h"
#include "korrin/file.h"
#include "korrin/log.h"
#include "korrin/retry_after.h"
#include "version.h"

namespace korrin::driver {
namespace {

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// libcurl's global setup has to precede its other calls. The static local runs it once, and
// threads that arrive during that first call wait for it.
void init_curl_once() {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
}

struct Body {
  std::string data;
  std::size_t max_bytes = 0;
  // Lets perform_once tell an abort by on_data from a network failure, as libcurl reports both
  // through its error code.
  bool too_large = false;
};

// libcurl calls this for each piece of the body as it arrives. Returning a count other than the
// bytes given makes the transfer fail.
std::size_t on_data(char* ptr, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * count;
  // Tested before the append, so the buffer never passes the limit: with a limit of 10 and 8 bytes
  // held, a piece of 2 fits and a piece of 3 aborts. The bytes counted are the decoded ones, so a
  // compressed answer is measured at its full size.
  if (body->data.size() + n > body->max_bytes) {
    body->too_large = true;
    return 0;  // aborts the transfer
  }
  body->data.append(ptr, n);
  return n;
}

// The codings korrin asks for (and decodes itself, so that a stream cut short is seen):
// zlib's. libcurl decodes more, but does not report a gzip stream that ends early when the
// Content-Length is right, and brotli or zstd would be dependencies of their own.
constexpr const char* kAcceptEncoding = "gzip, deflate";

enum class Coding { Gzip, Deflate };

struct InflateEnd {
  void operator()(z_stream* z) const { inflateEnd(z); }
};

// Whether `data` starts with a zlib header (RFC 1950): "deflate" is meant to be zlib-wrapped,
// but servers also send the raw stream.
bool zlib_wrapped(std::string_view data) {
  if (data.size() < 2) return false;
  const auto cmf = static_cast<unsigned char>(data[0]);
  const auto flg = static_cast<unsigned char>(data[1]);
  return (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

// One coding undone. A gzip body may hold several members one after the other (RFC 1952).
// `too_large` tells a body refused for its decoded size from one that did not decode.
Result<std::string> inflate_body(std::string_view in, Coding coding, std::size_t max_bytes,
                                 bool& too_large) {
  const char* name = coding == Coding::Gzip ? "gzip" : "deflate";
  z_stream z{};
  const int window = coding == Coding::Gzip ? 15 + 16 : (zlib_wrapped(in) ? 15 : -15);
  if (inflateInit2(&z, window) != Z_OK)
    return fail(ErrorKind::Internal, "cannot start a zlib stream");
  const std::unique_ptr<z_stream, InflateEnd> end(&z);
  std::string out;
  char buffer[1 << 16];
  std::size_t fed = 0;  // bytes of `in` handed to zlib
  for (;;) {
    if (z.avail_in == 0 && fed < in.size()) {
      const std::size_t chunk = std::min<std::size_t>(in.size() - fed, 1u << 30);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
      z.avail_in = static_cast<uInt>(chunk);
      fed += chunk;
    }
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = sizeof buffer - z.avail_out;
    if (out.size() + produced > max_bytes) {
      too_large = true;
      return fail(ErrorKind::Unavailable,
                  fmt::format("body larger than {} bytes once decoded ({})", max_bytes, name));
    }
    out.append(buffer, produced);
    const bool input_left = z.avail_in > 0 || fed < in.size();
    if (rc == Z_STREAM_END) {
      if (!input_left) return out;
      if (coding != Coding::Gzip) {
        return fail(ErrorKind::Unavailable,
                    fmt::format("undecodable body: bytes after the end of its {} stream", name));
      }
      inflateReset(&z);  // the next member
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && !input_left) {
      return fail(ErrorKind::Unavailable,
                  fmt::format("truncated body: its {} stream stops before its end ({} bytes "
                              "received)",
                              name, in.size()));
    }
    if (rc == Z_BUF_ERROR) continue;  // the output buffer was full
    return fail(ErrorKind::Unavailable, fmt::format("undecodable body: not a {} stream ({})", name,
                                                    z.msg != nullptr ? z.msg : zError(rc)));
  }
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// decode_body(), telling in `too_large` a body refused for its decoded size.
Result<std::string> decode_codings(std::string_view content_encoding, std::string body,
                                   std::size_t max_bytes, bool& too_large) {
  // The codings in the order they were applied; the last one is undone first.
  std::vector<std::string_view> codings;
  for (std::size_t at = 0; at <= content_encoding.size();) {
    const auto comma = std::min(content_encoding.find(',', at), content_encoding.size());
    const auto coding = trimmed(content_encoding.substr(at, comma - at));
    if (!coding.empty() && !same_name(coding, "identity")) codings.push_back(coding);
    at = comma + 1;
  }
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
    // An empty body has no stream to check (a 204, or an answer without content).
    if (body.empty()) break;
    Coding coding = Coding::Gzip;
    if (same_name(*it, "deflate")) {
      coding = Coding::Deflate;
    } else if (!same_name(*it, "gzip") && !same_name(*it, "x-gzip")) {
      return fail(ErrorKind::Unavailable,
                  fmt::format("undecodable body: Content-Encoding \"{}\" was not asked for", *it));
    }
    auto decoded = inflate_body(body, coding, max_bytes, too_large);
    if (!decoded) return decoded;
    body = std::move(*decoded);
  }
  return body;
}

Result<std::string> fetch_file(const std::string& path, const FetchOptions& options) {
  auto text = read_file(path);
  if (!text) return tl::unexpected(text.error().with_context(path));
  std::string out = std::move(*text);
  if (out.size() > options.max_bytes) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("{}: larger than {} bytes", path, options.max_bytes));
  }
  return out;
}

// An answer that may be worth asking again for: transport failures, timeouts, 408, 429
// and 5xx.
struct Attempt {
  // Not explicit, so that the braced returns in perform_once can build an Attempt. Without a
  // second argument the attempt is final.
  Attempt(Result<std::string> r, bool retry = false) : result(std::move(r)), retryable(retry) {}

  Result<std::string> result;
  bool retryable = false;
  std::optional<std::chrono::seconds> retry_after;  // from a 429's Retry-After
};

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void configure(CURL* curl, const HttpRequest& request, const FetchOptions& options, Body& body,
               char* error_text, curl_slist* headers) {
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols(request.url));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // Peers are verified always; no option of ours reaches these two.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(options.timeout).count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, kAcceptEncoding);
  curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);  // decode_body() does it
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  if (request.json_body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.json_body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.json_body->size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  }
}

// The Content-Encoding of the answer, its headers joined as one list; empty when none.
std::string content_encoding(CURL* curl) {
  std::string out;
  curl_header* header = nullptr;
  for (std::size_t i = 0;
       curl_easy_header(curl, "Content-Encoding", i, CURLH_HEADER, -1, &header) == CURLHE_OK &&
       header != nullptr;
       ++i) {
    if (!out.empty()) out += ',';
    out += header->value;
    if (i + 1 >= header->amount) break;
  }
  return out;
}

std::optional<std::chrono::seconds> header_retry_after(CURL* curl) {
  curl_header* header = nullptr;
  if (curl_easy_header(curl, "Retry-After", 0, CURLH_HEADER, -1, &header) != CURLHE_OK ||
      header == nullptr) {
    return std::nullopt;
  }
  return retry_after_delay(header->value, clock::utc_now());
}

Attempt perform_once(const HttpRequest& request, const FetchOptions& options) {
  const std::string shown = url_for_log(request.url);
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Attempt(fail(ErrorKind::Internal, "cannot start an HTTP client"));
  std::unique_ptr<curl_slist, HeaderListDeleter> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"));
  Body body;
  body.max_bytes = options.max_bytes;
  char error_text[CURL_ERROR_SIZE] = {};
  configure(curl.get(), request, options, body, error_text, headers.get());
  const CURLcode rc = curl_easy_perform(curl.get());
  if (body.too_large) {
    return {fail(ErrorKind::Unavailable,
                 fmt::format("{}: body larger than {} bytes", shown, body.max_bytes))};
  }
  if (rc != CURLE_OK) {
    return {fail(ErrorKind::Unavailable,
                 fmt::format("{}: {}", shown, error_text[0] ? error_text : curl_easy_strerror(rc))),
            true};
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status <= 299) {
    bool too_large = false;
    auto decoded = decode_codings(content_encoding(curl.get()), std::move(body.data),
                                  body.max_bytes, too_large);
    if (decoded) return Attempt(std::move(decoded));
    // A stream cut short or garbled in transit may come whole next time; a bomb will not.
    return {tl::unexpected(decoded.error().with_context(shown)), !too_large};
  }
  Attempt out{tl::unexpected(
      Error::http(static_cast<int>(status), fmt::format("{}: HTTP status {}", shown, status)))};
  out.retryable = status == 408 || status == 429 || status >= 500;
  if (status == 429) out.retry_after = header_retry_after(curl.get());
  return out;
}

// Reserves the next start of a request to `origin` and returns how long to wait for it.
std::chrono::milliseconds reserve_slot(const std::string& origin,
                                       std::chrono::milliseconds interval) {
  if (interval <= std::chrono::milliseconds::zero()) return {};
  static std::mutex mutex;
  static std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> next_start;
  const std::lock_guard lock(mutex);
  const auto now = std::chrono::steady_clock::now();
  auto& slot = next_start[origin];
  // The next start is booked before the lock is released, and the caller sleeps after that, so
  // waiting threads do not block each other here. With an interval of 100 ms, three calls at the
  // same moment get waits of 0, 100 and 200 ms. An origin idle for longer than the interval starts
  // at once.
  const auto start = std::max(now, slot);
  slot = start + interval;
  // Rounded up, as rounding down could start a request just before its slot.
  return std::chrono::ceil<std::chrono::milliseconds>(start - now);
}

void wait_for(const FetchOptions& options, std::chrono::milliseconds delay) {
  if (delay <= std::chrono::milliseconds::zero()) return;
  if (options.sleep) {
    options.sleep(delay);
  } else {
    std::this_thread::sleep_for(delay);
  }
}

}  // namespace

const char* redirect_protocols(std::string_view url) {
  return url.starts_with("https://") ? "https" : "http,https";
}

namespace {

// The start of a URL: "scheme://", the host and port without user and password, and where
// the path, query or fragment begins (npos when none). Absent for a text that is not a URL.
struct UrlHead {
  std::string_view scheme;     // with "://"
  std::string_view authority;  // without "user:password@"
  std::size_t rest = std::string_view::npos;
};

std::optional<UrlHead> url_head(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const auto authority_start = scheme_end + 3;
  const auto rest = url.find_first_of("/?#", authority_start);
  // Without a path, query or fragment `rest` is npos, and the difference is still longer than the
  // text left, so substr runs to the end.
  std::string_view authority = url.substr(authority_start, rest - authority_start);
  // The last '@' counts, so a password that contains one is removed whole: "u:p@ss@host" leaves
  // "host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);  // user and password
  }
  return UrlHead{url.substr(0, authority_start), authority, rest};
}

}  // namespace

std::string url_for_log(std::string_view url) {
  const auto head = url_head(url);
  if (!head) return std::string(url);
  std::string_view path;
  if (head->rest != std::string_view::npos && url[head->rest] == '/') {
    path = url.substr(head->rest, url.find_first_of("?#", head->rest) - head->rest);
  }
  return fmt::format("{}{}{}", head->scheme, head->authority, path);
}

bool is_url(std::string_view location) {
  return location.starts_with("http://") || location.starts_with("https://");
}

Result<std::string> fetch(const std::string& location, const FetchOptions& options) {
  return is_url(location) ? http_request({location, std::nullopt}, options)
                          : fetch_file(location, options);
}

Result<std::string> http_request(const HttpRequest& request, const FetchOptions& options) {
  init_curl_once();
  const std::string origin = url_origin(request.url);
  std::chrono::milliseconds backoff = options.backoff;
  for (int attempt = 0;; ++attempt) {
    // Inside the loop, so a retry also takes its turn in the pace of the origin, on top of its own
    // wait.
    wait_for(options, reserve_slot(origin, options.host_interval));
    Attempt answer = perform_once(request, options);
    // `attempt` counts from 0: with 2 retries, attempts 0, 1 and 2 may run, and the failure of the
    // last is returned.
    if (answer.result || !answer.retryable || attempt >= options.retries) {
      if (!answer.result && attempt > 0) {
        // The message keeps starting with the URL, as every fetch error does.
        answer.result.error().message += fmt::format(" (after {} attempts)", attempt + 1);
      }
      return std::move(answer.result);
    }
    std::chrono::milliseconds wait = backoff;
    // The server's wait replaces the backoff, even when it is shorter. With the default limit,
    // "120" waits 60 seconds.
    if (answer.retry_after) {
      wait = std::min<std::chrono::milliseconds>(*answer.retry_after, options.retry_after_max);
    }
    log::info("korrin::driver", "request retried",
              {{"reason", answer.result.error().message},
               {"attempt", std::to_string(attempt + 2)},
               {"wait_ms", std::to_string(wait.count())}});
    wait_for(options, wait);
    // Doubles after a Retry-After wait as well. The defaults give 250, 500, 1000 ms and so on, up
    // to 8000.
    backoff = std::min(backoff * 2, options.backoff_max);
  }
}

Result<std::string> decode_body(std::string_view content_encoding, std::string body,
                                std::size_t max_bytes) {
  bool too_large = false;
  return decode_codings(content_encoding, std::move(body), max_bytes, too_large);
}

std::string url_origin(std::string_view url) {
  const auto head = url_head(url);
  if (!head) return std::string(url);
  return fmt::format("{}{}", head->scheme, head->authority);
}

std::string url_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // A plain char may be negative for bytes above 127, which would spoil the hex form. A space
    // gives "%20", and a two-byte UTF-8 letter gives two escapes.
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
        u == '_' || u == '.' || u == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

}  // namespace korrin::driver
