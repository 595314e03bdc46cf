#pragma once
// Near misses of names: which known name a mistyped one was probably meant to be, for the
// "did you mean" of the program's messages.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korrin::spelling {

// The edits that turn `a` into `b`: inserting, deleting or replacing one character, or
// swapping two adjacent ones, each counted once and no character edited twice (the optimal
// string alignment distance). Characters are bytes; ASCII letters compare case-folded.
std::size_t distance(std::string_view a, std::string_view b);

// Whether `word` is a near miss of `known`: at most two edits apart, and at most one edit per
// three characters of `known` (one edit for names shorter than six), so that short names are
// not all near each other.
bool near(std::string_view word, std::string_view known);

// The name of `known` nearest `word` among those it is a near miss of (the first of equally
// near ones); none when it is near none. A name equal to `word` counts as nearest.
std::optional<std::string> nearest(std::string_view word, std::span<const std::string> known);
std::optional<std::string> nearest(std::string_view word, std::span<const std::string_view> known);

}  // namespace korrin::spelling
