/*
 * Finds elements in rendered HTML by plain text search and checks tag nesting with a stack,
 * without a real parser.
 */
#include "html_reading.h"

#include <charconv>
#include <vector>

namespace korrin::test_support {
namespace {

// The opening tag of the element, from its attribute to its ">".
std::optional<std::string_view> tag_of(std::string_view html, std::string_view attribute,
                                       std::string_view name) {
  // The quotes are part of the search, so a name that merely begins with the wanted one does not
  // match.
  const std::string wanted = std::string(attribute) + "=\"" + std::string(name) + "\"";
  const std::size_t at = html.find(wanted);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t end = html.find('>', at);
  if (end == std::string_view::npos) return std::nullopt;
  return html.substr(at, end - at);
}

}  // namespace

std::optional<std::string> named_text(std::string_view html, std::string_view attribute,
                                      std::string_view name) {
  const auto tag = tag_of(html, attribute, name);
  if (!tag) return std::nullopt;
  // The tag is a view into html, so the pointer difference is the index of its ">". In <b
  // data-verify="n">12</b> that is 18, the next "<" is at 21, and 21 - 18 - 1 gives the two
  // characters of text.
  const std::size_t open = static_cast<std::size_t>(tag->data() + tag->size() - html.data());
  const std::size_t close = html.find('<', open);
  return std::string(html.substr(open + 1, close - open - 1));
}

std::optional<double> named_value(std::string_view html, std::string_view attribute,
                                  std::string_view name) {
  const auto tag = tag_of(html, attribute, name);
  if (!tag) return std::nullopt;
  // The tag view starts at the naming attribute, so data-value has to come after it.
  const std::size_t v = tag->find("data-value=\"");
  if (v == std::string_view::npos) return std::nullopt;
  double out = 0.0;
  // 12 is the length of data-value=" and leads to the first digit; parsing stops at the closing
  // quote.
  std::from_chars(tag->data() + v + 12, tag->data() + tag->size(), out);
  return out;
}

bool balanced(std::string_view html) {
  std::vector<std::string> open;
  for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
    const std::size_t end = html.find('>', at);
    if (end == std::string_view::npos) return false;
    const std::string_view tag = html.substr(at + 1, end - at - 1);
    const std::string name(tag.substr(0, tag.find_first_of(" \n")));
    if (tag.starts_with('/')) {
      // A closing tag must match the innermost open element, so crossed tags fail even when their
      // counts agree.
      if (open.empty() || "/" + open.back() != name) return false;
      open.pop_back();
    } else if (!tag.ends_with('/') && name != "!DOCTYPE" && name != "meta") {
      open.push_back(name);
    }
  }
  return open.empty();
}

}  // namespace korrin::test_support
