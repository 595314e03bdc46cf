#include <algorithm>
#include <compare>
#include <nlohmann/json.hpp>

#include "korrin/maker.h"

namespace korrin::maker {
namespace {

constexpr std::size_t kMaxLevels = 5;

// The member `key` of `value`, or null when `value` is not an object or lacks it.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

nlohmann::json copied(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* found = member(value, key);
  return found ? *found : nlohmann::json(nullptr);
}

struct Ranked {
  double price;
  std::size_t index;  // position in the message, which settles ties
};

}  // namespace

std::vector<nlohmann::json> compact_book_top_levels(const nlohmann::json& value,
                                                    std::string_view key, bool descending) {
  const nlohmann::json* levels = member(value, key);
  if (levels == nullptr || !levels->is_array()) return {};

  std::vector<Ranked> ranked;
  ranked.reserve(levels->size());
  for (std::size_t i = 0; i < levels->size(); ++i) {
    const nlohmann::json& level = (*levels)[i];
    ranked.push_back({parse_f64(member(level, "price")).value_or(0.0), i});
  }
  // Ties broken by position make every key distinct, so a partial sort keeps the order of
  // a stable full sort without sorting levels that are dropped anyway.
  const auto before = [descending](const Ranked& a, const Ranked& b) {
    const std::strong_ordering c = std::strong_order(a.price, b.price);
    if (c != 0) return descending ? c > 0 : c < 0;
    return a.index < b.index;
  };
  const std::size_t kept = std::min(kMaxLevels, ranked.size());
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept),
                    ranked.end(), before);

  std::vector<nlohmann::json> top;
  top.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) top.push_back((*levels)[ranked[i].index]);
  return top;
}

nlohmann::json compact_book(const nlohmann::json& value) {
  // nlohmann::json keeps object keys sorted, so the members serialise in ascending order.
  return nlohmann::json{
      {"event_type", "book"},
      {"asset_id", copied(value, "asset_id")},
      {"market", copied(value, "market")},
      {"timestamp", copied(value, "timestamp")},
      {"hash", copied(value, "hash")},
      {"bids", compact_book_top_levels(value, "bids", true)},
      {"asks", compact_book_top_levels(value, "asks", false)},
  };
}

}  // namespace korrin::maker
