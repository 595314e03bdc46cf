/*
 * Turns market messages into in-memory order books and maker orders in the store. apply_text
 * parses the text, apply unpacks an array, and apply_one dispatches on event_type: a "book"
 * replaces both sides of a book, a "price_change" edits single levels, and a "last_trade_price"
 * goes to the store as a trade. After a book or level change place() hands the current books to
 * the placement code, while tick() runs before apply_one looks at a message, so that expiry comes
 * first. Unreadable input is counted, logged and skipped with a success result, so a returned
 * error comes from a store or placement call.
 */
#include "feed.h"

#include <chrono>
#include <set>

#include "log.h"

namespace korrin::driver {
namespace {

using nlohmann::json;

// One price level as the message wrote it.
struct Level {
  std::string price;
  double size = 0.0;
};

// The text member `key` of `object`, or absent when it is missing or not a non-empty text.
std::optional<std::string> text_member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string text = it->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

// The number member `key` of `object` (a number or a numeric text).
std::optional<double> number_member(const json& object, const char* key) {
  // A missing key is passed on as a null pointer, so parse_f64 alone decides what counts as no
  // number.
  const auto it = object.find(key);
  return maker::parse_f64(it == object.end() ? nullptr : &*it);
}

// A level object: "price" a text (the level's key as written), "size" a number.
std::optional<Level> read_level(const json& level) {
  if (!level.is_object()) return std::nullopt;
  auto price = text_member(level, "price");
  const auto size = number_member(level, "size");
  if (!price || !size) return std::nullopt;
  return Level{std::move(*price), *size};
}

// Every level of the array `key`; absent when it is missing, not an array or holds an
// unreadable level.
std::optional<std::vector<Level>> read_levels(const json& message, const char* key) {
  const auto it = message.find(key);
  if (it == message.end() || !it->is_array()) return std::nullopt;
  std::vector<Level> out;
  out.reserve(it->size());
  for (const auto& level : *it) {
    auto read = read_level(level);
    if (!read) return std::nullopt;
    out.push_back(std::move(*read));
  }
  return out;
}

// Replaces one side of a book with `levels`, level by level.
void replace_side(maker::Levels& side, const std::vector<Level>& levels) {
  // Keys are compared as texts, so "0.5" and "0.50" are two different levels. A NaN size, the one
  // value unequal to itself, counts as kept: its key is not cleared here, and update_level gets
  // the NaN as it came.
  std::set<std::string, std::less<>> keep;
  for (const auto& level : levels) {
    if (level.size > 0.0 || level.size != level.size) keep.insert(level.price);
  }
  // The stale keys are gathered first because update_level may change the map, which must not
  // happen while the loop walks it. With 0.41 and 0.42 in the book and 0.42 and 0.43 in the
  // message, 0.41 gets size 0.0, then 0.42 and 0.43 get their new sizes.
  std::vector<std::string> stale;
  for (const auto& [price, size] : side) {
    if (!keep.contains(price)) stale.push_back(price);
  }
  for (const auto& price : stale) maker::BookState::update_level(side, price, 0.0);
  for (const auto& level : levels) maker::BookState::update_level(side, level.price, level.size);
}

struct Change {
  std::string asset_id;
  Level level;
  bool bid = true;
};

// Each part must be readable, and the side is matched exactly: "BUY" marks a bid, "SELL" an ask,
// and "buy" makes the change unreadable.
std::optional<Change> read_change(const json& change) {
  if (!change.is_object()) return std::nullopt;
  auto asset = text_member(change, "asset_id");
  auto level = read_level(change);
  const auto side = text_member(change, "side");
  if (!asset || !level || !side) return std::nullopt;
  if (*side != "BUY" && *side != "SELL") return std::nullopt;
  return Change{std::move(*asset), std::move(*level), *side == "BUY"};
}

// The venue's timestamp of a trade as text: a text as written, a number as JSON writes it.
std::optional<std::string> timestamp_text(const json& message) {
  const auto it = message.find("timestamp");
  if (it == message.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return std::nullopt;
}

void note_malformed(const char* why) {
  log::warn("korrin::maker", "skipped malformed book message", {{"reason", why}});
}

}  // namespace

// Both tokens of a bucket lead to the same market id and are told apart by the side. A token
// listed twice keeps the later bucket.
AssetMap assets_of(const std::vector<gamma::WeatherEvent>& events) {
  AssetMap out;
  for (const auto& event : events) {
    for (const auto& bucket : event.buckets) {
      if (bucket.token_yes) out[*bucket.token_yes] = maker::AssetMeta{bucket.market_id, "YES"};
      if (bucket.token_no) out[*bucket.token_no] = maker::AssetMeta{bucket.market_id, "NO"};
    }
  }
  return out;
}

clob::TopOfBook top_of(const maker::BookState& book) {
  clob::TopOfBook top;
  top.bid = book.best_bid();
  if (const auto ask = book.best_ask()) {
    // best_ask gives the price alone; the size is the one resting under a key of that value.
    for (const auto& [price, size] : book.asks) {
      // Values are compared here, not texts: a best ask of 0.5 may rest under the key "0.50".
      const auto value = maker::parse_decimal(price);
      if (value && *value == *ask) {
        top.ask = std::make_pair(*ask, size);
        break;
      }
    }
  }
  return top;
}

Feed::Feed(store::Store& store) : store_(store) {}

Result<void> Feed::apply_text(std::string_view text) {
  json message;
  try {
    message = json::parse(text);
  } catch (const json::parse_error&) {
    ++counts_.malformed;
    note_malformed("not JSON");
    return {};
  }
  return apply(message);
}

Result<void> Feed::apply(const json& message) {
  if (message.is_array()) {
    for (const auto& one : message) {
      // A malformed entry reports success, so the entries after it are still applied; a store or
      // placement error ends the array early, with the earlier entries already applied.
      if (auto done = apply_one(one); !done) return done;
    }
    return {};
  }
  return apply_one(message);
}

Result<void> Feed::apply_one(const json& message) {
  if (auto expired = tick(); !expired) return tl::unexpected(expired.error());
  if (!message.is_object()) {
    ++counts_.malformed;
    note_malformed("not an object");
    return {};
  }
  const auto type = text_member(message, "event_type");
  if (!type) {
    ++counts_.malformed;
    note_malformed("no event_type");
    return {};
  }
  if (*type == "book") {
    const auto asset = text_member(message, "asset_id");
    const auto bids = read_levels(message, "bids");
    const auto asks = read_levels(message, "asks");
    if (!asset || !bids || !asks) {
      ++counts_.malformed;
      note_malformed("book without asset_id or readable bids and asks");
      return {};
    }
    // A token not seen before starts with an empty book. Both sides were read above, so an
    // unreadable ask leaves the old bids standing as well.
    auto& book = books_[*asset];
    replace_side(book.bids, *bids);
    replace_side(book.asks, *asks);
    ++counts_.books;
    return place().transform([](std::uint64_t) {});
  }
  if (*type == "price_change") {
    const auto it = message.find("price_changes");
    if (it == message.end() || !it->is_array() || it->empty()) {
      ++counts_.malformed;
      note_malformed("price_change without price_changes");
      return {};
    }
    // The changes are all read before the first is applied: if the third of three is unreadable,
    // none of them reaches a book.
    std::vector<Change> changes;
    for (const auto& raw : *it) {
      auto change = read_change(raw);
      if (!change) {
        ++counts_.malformed;
        note_malformed("unreadable price change");
        return {};
      }
      changes.push_back(std::move(*change));
    }
    for (const auto& change : changes) {
      auto& book = books_[change.asset_id];
      if (change.bid) {
        book.update_bid(change.level.price, change.level.size);
      } else {
        book.update_ask(change.level.price, change.level.size);
      }
    }
    // Counts messages, not levels: a message with three changes adds 1. Placement likewise runs
    // once, after the last change, so it does not see a half-applied message.
    ++counts_.level_changes;
    return place().transform([](std::uint64_t) {});
  }
  if (*type == "last_trade_price") {
    const auto asset = text_member(message, "asset_id");
    const auto price = number_member(message, "price");
    const auto size = number_member(message, "size");
    const auto side = text_member(message, "side");
    if (!asset || !price || !size || !side) {
      ++counts_.malformed;
      note_malformed("trade without asset_id, price, size or side");
      return {};
    }
    // The timestamp may be absent and the trade still goes to the store. It is counted after the
    // store has accepted it, and the books stay as they are.
    auto filled = store_.apply_maker_trade(*asset, *price, *size, *side, timestamp_text(message));
    if (!filled) return tl::unexpected(filled.error());
    ++counts_.trades;
    counts_.filled += *filled;
    return {};
  }
  ++counts_.ignored;
  return {};
}

Result<std::uint64_t> Feed::tick() {
  const auto now = clock::utc_now();
  // The first call passes because last_expiry_ is unset. After a run at 12:00:00, a call at
  // 12:00:59 returns 0 and one at 12:01:00 runs again.
  if (last_expiry_ && now - *last_expiry_ < std::chrono::minutes(1)) return 0;
  auto expired = store_.expire_maker_orders();
  if (!expired) return tl::unexpected(expired.error());
  // Set after the store has succeeded, so a failed expiry is tried again on the next call instead
  // of a minute later.
  last_expiry_ = now;
  counts_.expired += *expired;
  return *expired;
}

Result<std::uint64_t> Feed::place() {
  auto placed = maker::place_candidates(store_, assets_, books_);
  if (!placed) return tl::unexpected(placed.error());
  counts_.placed += *placed;
  return *placed;
}

std::optional<clob::TopOfBook> Feed::top_of_book(std::string_view token_id) const {
  // An unknown token gives an absent result, while a known book without levels still gives a top.
  const auto it = books_.find(token_id);
  if (it == books_.end()) return std::nullopt;
  return top_of(it->second);
}

}  // namespace korrin::driver
