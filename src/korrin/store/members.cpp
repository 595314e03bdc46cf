#include "korrin/store/members.h"

#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>

#include "korrin/json_text.h"

namespace korrin::store::detail {
namespace {

// The array as the store writes it: "[", numbers separated by ",", "]". Absent on anything
// else (spaces, a number JSON would not accept the start of, a trailing comma), which the
// JSON parser then judges.
std::optional<std::vector<double>> parse_compact(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  std::vector<double> out;
  const char* p = text.data() + 1;
  const char* const end = text.data() + text.size() - 1;
  if (p == end) return out;
  out.reserve(64);
  while (true) {
    // A JSON number starts with a digit, or a minus and a digit (no "+", ".5", "inf", "nan").
    const char* digit = *p == '-' ? p + 1 : p;
    if (digit >= end || !std::isdigit(static_cast<unsigned char>(*digit))) return std::nullopt;
    double value = 0.0;
    const auto [next, ec] = std::from_chars(p, end, value);
    if (ec != std::errc()) return std::nullopt;
    out.push_back(value);
    if (next == end) return out;
    if (*next != ',') return std::nullopt;
    p = next + 1;
    if (p == end) return std::nullopt;
  }
}

}  // namespace

std::optional<std::vector<double>> parse_members(std::string_view text) {
  if (auto compact = parse_compact(text)) return compact;
  // A ledger file can come from anywhere: the text is read as any outside JSON is.
  const auto json = parse_json(text, "members");
  if (!json || !json->is_array()) return std::nullopt;
  std::vector<double> members;
  members.reserve(json->size());
  for (const auto& value : *json) {
    if (!value.is_number()) return std::nullopt;
    members.push_back(value.get<double>());
  }
  return members;
}

}  // namespace korrin::store::detail
