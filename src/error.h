#pragma once
// The one error channel of the core: fallible operations return Result<T>.

#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace korrin {

// An error with a message; `code` is SQLite's result code for ledger errors, 0 otherwise.
struct Error {
  int code = 0;
  std::string message;

  bool operator==(const Error&) const = default;
};

template <class T>
using Result = tl::expected<T, Error>;

// A plain error with a message and no code.
inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error{0, std::move(message)});
}

// An error carrying a library's result code with its message unchanged.
inline tl::unexpected<Error> fail(int code, std::string message) {
  return tl::unexpected<Error>(Error{code, std::move(message)});
}

}  // namespace korrin
