#pragma once
// The one error channel of the core: fallible operations return Result<T>.

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace korrin {

// What went wrong, in terms a caller can act on (retry later, fix the input, give up).
enum class ErrorKind {
  NotFound,      // what was asked for does not exist (a file, an HTTP 404, an unknown key)
  InvalidInput,  // the input or the request is malformed or refused as such
  Unavailable,   // an outside service or the network cannot be reached or failed; may pass
  RateLimited,   // an outside service refused for rate limiting (HTTP 429); wait before more
  Busy,          // a resource is locked by someone else (SQLite busy or locked)
  Io,            // a file or the ledger file cannot be read or written
  Internal,      // a fault of the program or a failure without a better kind
};

// The lower-case name of a kind ("rate_limited"), as logs show it.
const char* as_str(ErrorKind kind);

// An error: its kind, its message and, when a library reported it, that library's code. At
// most one code is set, so SQLite codes, HTTP statuses and errno values are never confused.
struct Error {
  ErrorKind kind = ErrorKind::Internal;
  std::string message;
  std::optional<int> sqlite_code;  // SQLite's (extended) result code, for ledger errors
  std::optional<int> http_status;  // the status of an HTTP answer outside 2xx
  std::optional<int> errno_value;  // the operating system's errno

  bool operator==(const Error&) const = default;

  static Error not_found(std::string message);
  static Error invalid_input(std::string message);
  static Error unavailable(std::string message);
  static Error rate_limited(std::string message);
  static Error busy(std::string message);
  static Error io(std::string message);
  static Error internal(std::string message);
  // SQLite's result code `code` (extended or primary) with its kind: busy or locked -> Busy;
  // I/O, full disk, cannot open, read-only, permission, corrupt or not a database -> Io;
  // constraint, type mismatch, too big, range -> InvalidInput; the rest -> Internal.
  static Error sqlite(int code, std::string message);
  // An HTTP answer with status `status` outside 2xx: 429 -> RateLimited; 404 and 410 ->
  // NotFound; 408 and every other status but 4xx -> Unavailable; other 4xx -> InvalidInput.
  static Error http(int status, std::string message);
  // The operating system's `errno_value`: no such file or folder -> NotFound; would block,
  // busy -> Busy; invalid argument, is a directory, name too long -> InvalidInput; timeouts,
  // refused or reset connections, unreachable networks -> Unavailable; out of memory ->
  // Internal; the rest -> Io.
  static Error os(int errno_value, std::string message);

  // The same error (kind and code kept) with `what` and ": " put before the message.
  [[nodiscard]] Error with_context(std::string_view what) const&;
  [[nodiscard]] Error with_context(std::string_view what) &&;
};

// The kind of SQLite's result code `code`, of HTTP status `status`, of errno `errno_value`
// (what Error::sqlite, Error::http and Error::os give their errors).
ErrorKind sqlite_kind(int code);
ErrorKind http_kind(int status);
ErrorKind errno_kind(int errno_value);

template <class T>
using Result = tl::expected<T, Error>;

// An error of `kind` with `message` and no library code, as a Result's error.
inline tl::unexpected<Error> fail(ErrorKind kind, std::string message) {
  Error error;
  error.kind = kind;
  error.message = std::move(message);
  return tl::unexpected<Error>(std::move(error));
}

}  // namespace korrin
