#pragma once
// The members of a stored ensemble, read back from their JSON text (members_json).

#include <optional>
#include <string_view>
#include <vector>

namespace korrin::store::detail {

// The numbers of a JSON array of numbers; absent when `text` is not one. The form the store
// writes (numbers and commas, no spaces) is read directly, number by number; any other text
// goes through the JSON parser, so every valid array reads alike.
std::optional<std::vector<double>> parse_members(std::string_view text);

}  // namespace korrin::store::detail
