#pragma once
// What the fuzz targets share: the input as text, a log sink that formats every event and
// drops it, and a check that ends the run when a property of the output breaks.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "korrin/log.h"

namespace korrin::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Most inputs log (a skipped entry, a malformed message); formatting the event keeps the
// fuzzed texts in the fields exercised, and nothing reaches standard error.
inline void quiet_log() {
  log::set_sink([](const log::Event& event) { static_cast<void>(log::format(event)); });
}

// A broken property of the output is a finding like a crash: it aborts with `what`.
inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "korrin fuzz: property broken: %s\n", what);
  std::abort();
}

// A best level of a book as read: (price, size), a price in [0, 1] and a finite size above 0.
inline void check_level(const std::optional<std::pair<double, double>>& level) {
  if (!level) return;
  check(level->first >= 0.0 && level->first <= 1.0, "a best price lies in [0, 1]");
  check(std::isfinite(level->second) && level->second > 0.0,
        "a best level has a finite size above 0");
}

}  // namespace korrin::fuzz
