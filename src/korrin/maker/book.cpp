#include <locale.h>

#include <charconv>
#include <compare>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "korrin/maker.h"

namespace korrin::maker {
namespace {

// strtod under the "C" locale, whatever locale the program has set. Only reached for texts
// that from_chars has already read in full, so nothing of the text is left unread.
double strtod_c(std::string_view text) {
  static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", locale_t{});
  const std::string copy(text);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

// The key of `side` whose value comes first under `before` (an IEEE total order test),
// with its value and size; absent when no key parses. Of keys of one value the first text
// wins, so that the answer does not depend on the hash map's order (which a book restored
// from a saved state need not share).
template <class Before>
std::optional<std::pair<double, double>> extreme_level(const Levels& side, Before before) {
  std::optional<std::pair<double, double>> best;
  std::string_view best_text;
  for (const auto& [price_text, size] : side) {
    const std::optional<double> price = parse_decimal(price_text);
    if (!price) continue;
    if (best) {
      const auto order = std::strong_order(*price, best->first);
      if (!before(order) && !(order == 0 && price_text.compare(best_text) < 0)) continue;
    }
    best.emplace(*price, size);
    best_text = price_text;
  }
  return best;
}

}  // namespace

void BookState::update_level(Levels& side, std::string_view price, double size) {
  const auto it = side.find(price);
  if (size <= 0.0) {
    if (it != side.end()) side.erase(it);
  } else if (it != side.end()) {
    it->second = size;
  } else {
    side.emplace(std::string(price), size);
  }
}

std::optional<std::pair<double, double>> BookState::best_bid() const {
  return extreme_level(bids, [](std::strong_ordering c) { return c > 0; });
}

std::optional<double> BookState::best_ask() const {
  const auto best = extreme_level(asks, [](std::strong_ordering c) { return c < 0; });
  if (!best) return std::nullopt;
  return best->first;
}

std::optional<double> parse_decimal(std::string_view text) {
  // from_chars takes a leading '-' but not a '+'.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  const char* end = text.data() + text.size();
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec == std::errc::invalid_argument || ptr != end) return std::nullopt;
  // from_chars leaves the value unset when it overflows or underflows a double; the text
  // is a valid number all the same, and rounds to an infinity or a zero.
  if (ec == std::errc::result_out_of_range) return strtod_c(text);
  return value;
}

std::optional<double> parse_f64(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) return parse_decimal(value->get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace korrin::maker
