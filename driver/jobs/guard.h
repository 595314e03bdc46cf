#pragma once
// What the long-running commands do with an exception that escapes a job: korrin's code
// reports failures as values, so an exception is a fault of its own met on some input. It
// fails that one job (a scan cycle, a read of the book feed) as an error would, and the
// command goes on; a one-shot command reports it with its exit code.

#include <fmt/format.h>

#include <exception>
#include <string_view>

#include "korrin/error.h"

namespace korrin::driver {

// What `body` returns (a Result); when an exception escapes it, an Internal error saying that
// `what` ended by it.
template <class F>
auto guarded(std::string_view what, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    return fail(ErrorKind::Internal, fmt::format("{} ended by an exception: {}", what, e.what()));
  }
}

}  // namespace korrin::driver
