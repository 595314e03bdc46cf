/*
 * Maps an extreme kind to its lowercase name and back; the match is exact, so "Highest" gives
 * nullopt.
 */
#include "gamma.h"

namespace korrin::gamma {

const char* as_str(ExtremeKind kind) { return kind == ExtremeKind::Highest ? "highest" : "lowest"; }

std::optional<ExtremeKind> parse_kind(std::string_view text) {
  if (text == "highest") return ExtremeKind::Highest;
  if (text == "lowest") return ExtremeKind::Lowest;
  return std::nullopt;
}

}  // namespace korrin::gamma
