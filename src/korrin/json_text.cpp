#include "korrin/json_text.h"

#include <fmt/format.h>

#include <string>

namespace korrin {
namespace {

using nlohmann::json;

// The library's own DOM builder behind a depth check: every event is forwarded as it comes, so
// the value is built in one pass over the text, and a container past the limit stops the read
// as it starts. (The library's callback parser, the other way to see each container start,
// rescans the parent array every time an object in it closes: quadratic in the array's size.)
class DepthLimitedDom {
 public:
  explicit DepthLimitedDom(json& root) : dom_(root, /*allow_exceptions_=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(json::number_float_t value, const json::string_t& text) {
    return dom_.number_float(value, text);
  }
  bool string(json::string_t& value) { return dom_.string(value); }
  bool binary(json::binary_t& value) { return dom_.binary(value); }
  bool key(json::string_t& value) { return dom_.key(value); }
  bool start_object(std::size_t size) { return enter() && dom_.start_object(size); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t size) { return enter() && dom_.start_array(size); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    reason_ = e.what();
    return false;
  }

  bool too_deep() const { return too_deep_; }
  // The library's message of the first syntax error, empty when there was none.
  const std::string& reason() const { return reason_; }

 private:
  bool enter() {
    if (depth_ >= kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  std::string reason_;
};

Error not_json(std::string_view what, std::string_view reason) {
  // The library's messages read "[json.exception.parse_error.101] parse error at line 1, ..."
  if (const auto at = reason.find("] "); at != std::string_view::npos) reason.remove_prefix(at + 2);
  return Error::invalid_input(fmt::format("{} is not JSON: {}", what, reason));
}

}  // namespace

Result<nlohmann::json> parse_json(std::string_view text, std::string_view what) {
  // The library's parser keeps its own stack, so a deep text cannot overflow ours while it is
  // read; the limit keeps later recursive walks over the value (dumping, copying) shallow.
  json value;
  DepthLimitedDom dom(value);
  try {
    if (json::sax_parse(text, &dom)) return value;
  } catch (const json::exception& e) {
    return tl::unexpected(not_json(what, e.what()));
  }
  if (dom.too_deep()) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("{} is not JSON: nested deeper than {} levels", what, kMaxJsonDepth));
  }
  return tl::unexpected(not_json(what, dom.reason().empty() ? "unreadable" : dom.reason()));
}

}  // namespace korrin
