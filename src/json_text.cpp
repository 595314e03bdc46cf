#include "json_text.h"

#include <fmt/format.h>

namespace korrin {

Result<nlohmann::json> parse_json(std::string_view text, std::string_view what) {
  using nlohmann::json;
  // The library's parser keeps its own stack, so a deep text cannot overflow ours while it
  // is read; containers past the limit are dropped as they start and the whole text refused.
  bool too_deep = false;
  const json::parser_callback_t limit_depth = [&too_deep](int depth, json::parse_event_t event,
                                                          json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= kMaxJsonDepth) {
      too_deep = true;
      return false;
    }
    return true;
  };
  try {
    json value = json::parse(text, limit_depth);
    if (too_deep) {
      return fail(ErrorKind::InvalidInput,
                  fmt::format("{} is not JSON: nested deeper than {} levels", what, kMaxJsonDepth));
    }
    return value;
  } catch (const json::exception& e) {
    // e.what() reads "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    std::string_view reason = e.what();
    if (const auto at = reason.find("] "); at != std::string_view::npos)
      reason.remove_prefix(at + 2);
    return fail(ErrorKind::InvalidInput, fmt::format("{} is not JSON: {}", what, reason));
  }
}

}  // namespace korrin
