#include "sources/fetch.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "file.h"
#include "version.h"

namespace korrin::driver {
namespace {

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

void init_curl_once() {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
}

struct Body {
  std::string data;
  std::size_t max_bytes = 0;
  bool too_large = false;
};

std::size_t on_data(char* ptr, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * count;
  if (body->data.size() + n > body->max_bytes) {
    body->too_large = true;
    return 0;  // aborts the transfer
  }
  body->data.append(ptr, n);
  return n;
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

Result<std::string> fetch_url(const std::string& url, const FetchOptions& options) {
  init_curl_once();
  const std::string shown = url_for_log(url);
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail(ErrorKind::Internal, "cannot start an HTTP client");
  Body body;
  body.max_bytes = options.max_bytes;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols(url));
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(options.timeout).count()));
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &on_data);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error_text);
  const CURLcode rc = curl_easy_perform(curl.get());
  if (body.too_large) {
    return fail(ErrorKind::Unavailable,
                fmt::format("{}: body larger than {} bytes", shown, body.max_bytes));
  }
  if (rc != CURLE_OK) {
    return fail(ErrorKind::Unavailable,
                fmt::format("{}: {}", shown, error_text[0] ? error_text : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    return tl::unexpected(
        Error::http(static_cast<int>(status), fmt::format("{}: HTTP status {}", shown, status)));
  }
  return std::move(body.data);
}

}  // namespace

const char* redirect_protocols(std::string_view url) {
  return url.starts_with("https://") ? "https" : "http,https";
}

std::string url_for_log(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto authority_start = scheme_end + 3;
  const auto rest = url.find_first_of("/?#", authority_start);
  std::string_view authority = url.substr(authority_start, rest - authority_start);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);  // user and password
  }
  std::string_view path;
  if (rest != std::string_view::npos && url[rest] == '/') {
    path = url.substr(rest, url.find_first_of("?#", rest) - rest);
  }
  return fmt::format("{}{}{}", url.substr(0, authority_start), authority, path);
}

bool is_url(std::string_view location) {
  return location.starts_with("http://") || location.starts_with("https://");
}

Result<std::string> fetch(const std::string& location, const FetchOptions& options) {
  return is_url(location) ? fetch_url(location, options) : fetch_file(location, options);
}

std::string url_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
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
