#pragma once
// The one reader of JSON text that comes from outside: listings, forecast responses,
// observation bodies, fee answers, order-book messages, state and recorded files.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "korrin/error.h"

namespace korrin {

// Deepest nesting of arrays and objects accepted. Real inputs nest a few levels; the limit
// keeps recursive walks over a parsed value (dumping, copying) far from the stack's end.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Parses `text` as one JSON value. Any failure is an error "<what> is not JSON: <reason>":
// a syntax error (with its position), a number too large for a double, text that is not
// UTF-8, or nesting deeper than kMaxJsonDepth. Never throws.
[[nodiscard]] Result<nlohmann::json> parse_json(std::string_view text, std::string_view what);

}  // namespace korrin
