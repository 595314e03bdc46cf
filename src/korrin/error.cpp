/*
 * Builds errors and sorts foreign codes into the kinds callers act on. The plain factories set a
 * kind and a message only. The SQLite, HTTP and errno factories first derive the kind through
 * their mapping function, then store the raw code in its own field, so the detail lost in the
 * mapping stays available. Context is added afterwards by prefixing the message, which leaves kind
 * and code alone.
 */
#include "korrin/error.h"

#include <sqlite3.h>

#include <cerrno>

namespace korrin {
namespace {

Error make(ErrorKind kind, std::string message) {
  Error error;
  error.kind = kind;
  error.message = std::move(message);
  return error;
}

}  // namespace

const char* as_str(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound:
      return "not_found";
    case ErrorKind::InvalidInput:
      return "invalid_input";
    case ErrorKind::Unavailable:
      return "unavailable";
    case ErrorKind::RateLimited:
      return "rate_limited";
    case ErrorKind::Busy:
      return "busy";
    case ErrorKind::Io:
      return "io";
    case ErrorKind::Internal:
      return "internal";
  }
  // Reached only by a value outside the enumerators; with no default label, a compiler can warn
  // when a new kind lacks a case.
  return "internal";
}

ErrorKind sqlite_kind(int code) {
  // An extended code keeps its primary code in the low byte.
  switch (code & 0xff) {
    // The extended code 517 (SQLITE_BUSY_SNAPSHOT) masks to 5, SQLITE_BUSY, and so lands here.
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_PROTOCOL:
      return ErrorKind::Busy;
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_NOLFS:
      return ErrorKind::Io;
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
      return ErrorKind::InvalidInput;
    default:
      return ErrorKind::Internal;
  }
}

ErrorKind http_kind(int status) {
  if (status == 429) return ErrorKind::RateLimited;
  if (status == 404 || status == 410) return ErrorKind::NotFound;
  // The tests above must come first, because 429, 404 and 410 also lie in this range.
  if (status >= 400 && status <= 499 && status != 408) return ErrorKind::InvalidInput;
  return ErrorKind::Unavailable;
}

ErrorKind errno_kind(int errno_value) {
  switch (errno_value) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::NotFound;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where both names share one value, a second label would be a duplicate case and fail to
    // compile, hence the guard.
    case EWOULDBLOCK:
#endif
    case EBUSY:
    case ETXTBSY:
      return ErrorKind::Busy;
    case EINVAL:
    case EISDIR:
    case ENAMETOOLONG:
      return ErrorKind::InvalidInput;
    case ETIMEDOUT:
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTUNREACH:
      return ErrorKind::Unavailable;
    case ENOMEM:
      return ErrorKind::Internal;
    default:
      return ErrorKind::Io;
  }
}

Error Error::not_found(std::string message) {
  return make(ErrorKind::NotFound, std::move(message));
}

Error Error::invalid_input(std::string message) {
  return make(ErrorKind::InvalidInput, std::move(message));
}

Error Error::unavailable(std::string message) {
  return make(ErrorKind::Unavailable, std::move(message));
}

Error Error::rate_limited(std::string message) {
  return make(ErrorKind::RateLimited, std::move(message));
}

Error Error::busy(std::string message) { return make(ErrorKind::Busy, std::move(message)); }

Error Error::io(std::string message) { return make(ErrorKind::Io, std::move(message)); }

Error Error::internal(std::string message) { return make(ErrorKind::Internal, std::move(message)); }

Error Error::sqlite(int code, std::string message) {
  Error error = make(sqlite_kind(code), std::move(message));
  // Stored unmasked, so an extended code survives although the kind rests on its low byte alone.
  error.sqlite_code = code;
  return error;
}

Error Error::http(int status, std::string message) {
  Error error = make(http_kind(status), std::move(message));
  error.http_status = status;
  return error;
}

Error Error::os(int errno_value, std::string message) {
  Error error = make(errno_kind(errno_value), std::move(message));
  error.errno_value = errno_value;
  return error;
}

// Copies first, then calls the rvalue overload on the temporary, so the original error stays
// unchanged.
Error Error::with_context(std::string_view what) const& { return Error(*this).with_context(what); }

Error Error::with_context(std::string_view what) && {
  std::string text;
  text.reserve(what.size() + 2 + message.size());
  // The new text is complete before the old message is replaced, so `what` may even view that
  // message. Repeated calls put the latest context first: "a", then "b", on "x" gives "b: a: x".
  text.append(what).append(": ").append(message);
  message = std::move(text);
  // *this is an lvalue even here, so without the move the returned error would be a copy.
  return std::move(*this);
}

}  // namespace korrin
