#pragma once
// Reading rendered pages back in tests: the figures of elements named by a data attribute,
// and whether the markup's elements close in order.

#include <optional>
#include <string>
#include <string_view>

namespace korrin::test_support {

// The text of the first element whose `attribute` (such as "data-verify") is `name`, up to the
// next tag; absent when there is none.
std::optional<std::string> named_text(std::string_view html, std::string_view attribute,
                                      std::string_view name);

// The data-value of that element, absent when there is no such element or it has none.
std::optional<double> named_value(std::string_view html, std::string_view attribute,
                                  std::string_view name);

// Whether every element opened in `html` is closed in order; self-closing tags, the doctype
// and <meta> count as closed. REQUIRES: no "<" outside tags (a style sheet holds none).
bool balanced(std::string_view html);

}  // namespace korrin::test_support
