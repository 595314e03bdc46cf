// One order book as the venue's book service and market channel write it, read for its top
// (driver::book_top): the best bid is the highest price of the levels with a size, the best
// ask the lowest, whatever order the levels come in; the same book with its levels reversed
// reads the same prices, and the same sizes but for rounding (sizes written at one price in
// two ways add up, in the order given).

#include "sources/books.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "korrin/json_text.h"
#include "support.h"

using namespace korrin;

namespace {

nlohmann::json reversed(nlohmann::json book) {
  for (const char* side : {"bids", "asks"}) {
    const auto it = book.find(side);
    if (it != book.end() && it->is_array()) std::reverse(it->begin(), it->end());
  }
  return book;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = parse_json(fuzz::text(data, size), "book");
  if (!value || !value->is_object()) return 0;
  const auto top = driver::book_top(*value);
  if (!top) return 0;
  fuzz::check_level(top->bid);
  fuzz::check_level(top->ask);
  const auto again = driver::book_top(reversed(*value));
  fuzz::check(again.has_value(), "a readable book reads with its levels reversed");
  const auto same = [](const auto& a, const auto& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->first == b->first &&
                  std::abs(a->second - b->second) <= 1e-9 * std::max(a->second, b->second));
  };
  fuzz::check(same(top->bid, again->bid) && same(top->ask, again->ask),
              "the order of the levels does not matter");
  return 0;
}
