/*
 * Turns the venue's book messages into in-memory books and, unless the feed only follows, into
 * quotes, fills and expiries in the store. Text passes from apply_text through apply, which opens
 * one store scope, to apply_one, which picks the handler by event type. A handler checks its whole
 * message before it changes books_, ticks_ or meta_, and changes to the books or ticks end in
 * place_now. Malformed messages are counted and skipped, so that errors are left for failures of
 * the store. The books can leave and re-enter in compacted form, or the state in an exact one.
 */
#include "feed/feed.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <utility>

#include "korrin/json_text.h"
#include "korrin/log.h"

namespace korrin::driver {
namespace {

using nlohmann::json;

// One price level as the message wrote it.
struct Level {
  // Stays text because it is the key of the level in its side: "0.5" and "0.50" are two separate
  // levels.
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
  const auto it = object.find(key);
  return maker::parse_f64(it == object.end() ? nullptr : &*it);
}

// The tick member `key` of `object`: absent when it is missing or null; fails unless it is a
// venue number in (0, 1).
Result<std::optional<double>> tick_member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<double>();
  const auto tick = gamma::venue_number(*it, key);
  if (!tick) return tl::unexpected(tick.error());
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(*tick > 0.0 && *tick < 1.0)) {
    return fail(ErrorKind::InvalidInput, fmt::format("\"{}\" is not in (0, 1)", key));
  }
  return std::optional<double>(*tick);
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
    // One bad level spoils the whole side, because a partly read side would pass for a complete
    // one. An empty array is fine and gives an empty side.
    if (!read) return std::nullopt;
    out.push_back(std::move(*read));
  }
  return out;
}

// Replaces one side of a book with `levels`, level by level.
void replace_side(maker::Levels& side, const std::vector<Level>& levels) {
  // The prices that survive the replacement. With {0.40: 10, 0.41: 5} held and only 0.41 at size 7
  // arriving, 0.40 is stale and set to 0, then 0.41 becomes 7.
  std::set<std::string, std::less<>> keep;
  for (const auto& level : levels) {
    // The second test is true for NaN alone, so a level with a NaN size keeps its price from being
    // treated as stale.
    if (level.size > 0.0 || level.size != level.size) keep.insert(level.price);
  }
  // The stale prices are copied out first, since changing the map inside the loop over it could
  // invalidate the iterator.
  std::vector<std::string> stale;
  for (const auto& [price, size] : side) {
    if (!keep.contains(price)) stale.push_back(price);
  }
  for (const auto& price : stale) maker::BookState::update_level(side, price, 0.0);
  for (const auto& level : levels) maker::BookState::update_level(side, level.price, level.size);
}

// One entry of a price_change message; bid is true for the side "BUY" and false for "SELL".
struct Change {
  std::string asset_id;
  Level level;
  bool bid = true;
};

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

// The member `key` of `object`, or null when it is missing.
json member_or_null(const json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? json(nullptr) : *it;
}

// One level as a persisted book writes it: the price text and the size as a number, or as
// text when JSON has no number for it.
json level_json(const std::string& price, double size) {
  json level = json::object();
  level["price"] = price;
  // The JSON writer would turn NaN or an infinity into null, which loses the size, so these go out
  // as text.
  if (std::isfinite(size)) {
    level["size"] = size;
  } else {
    level["size"] = std::isnan(size) ? "nan" : (size > 0 ? "inf" : "-inf");
  }
  return level;
}

// The levels of one side in the order of their price texts, so that the compacted book does
// not depend on the order of the hash map.
json levels_json(const maker::Levels& side) {
  // The views point into the keys of `side`, which are unique, so the order is settled by the
  // price text and the size never decides it.
  std::vector<std::pair<std::string_view, double>> sorted(side.begin(), side.end());
  std::sort(sorted.begin(), sorted.end());
  json out = json::array();
  for (const auto& [price, size] : sorted) out.push_back(level_json(std::string(price), size));
  return out;
}

}  // namespace

// Both tokens of a bucket get the same market, tick and tradable flag and differ only in their
// side. A bucket that is not tradable is still entered, with its flag false, and if a token occurs
// twice the later bucket wins.
AssetMap assets_of(const std::vector<gamma::WeatherEvent>& events) {
  AssetMap out;
  for (const auto& event : events) {
    for (const auto& bucket : event.buckets) {
      if (bucket.token_yes) {
        out[*bucket.token_yes] = maker::AssetMeta{bucket.market_id, edge::Side::Yes,
                                                  bucket.tick_size, bucket.tradable()};
      }
      if (bucket.token_no) {
        out[*bucket.token_no] =
            maker::AssetMeta{bucket.market_id, edge::Side::No, bucket.tick_size, bucket.tradable()};
      }
    }
  }
  return out;
}

clob::TopOfBook top_of(const maker::BookState& book) {
  clob::TopOfBook top;
  top.bid = book.best_bid();
  if (const auto ask = book.best_ask()) {
    // best_ask gives the price alone; the size is the one resting under a key of that value,
    // the first such text in byte order, as best_bid takes it.
    std::string_view under;
    for (const auto& [price, size] : book.asks) {
      const auto value = maker::parse_decimal(price);
      // With asks "0.50" of size 3 and "0.5" of size 8 and a best ask of 0.5, both keys match by
      // value; "0.5" sorts first as the shorter text, so the size is 8 in whatever order the map
      // yields them.
      if (value && *value == *ask && (!top.ask || price.compare(under) < 0)) {
        top.ask = std::make_pair(*ask, size);
        under = price;
      }
    }
  }
  return top;
}

Feed::Feed(store::Store& store) : store_(store) {}

// Text that is not JSON still returns success, so one bad line does not stop the reader. A `line`
// of 0 means there is no line number to log.
Result<void> Feed::apply_text(std::string_view text, std::size_t line) {
  const auto message = parse_json(text, "book message");
  if (!message) {
    malformed("not JSON", line);
    return {};
  }
  return apply(*message, line);
}

Result<void> Feed::apply(const json& message, std::size_t line) {
  if (follow_only_) return apply_each(message, line);
  // An array of messages shares this one scope, so its writes are committed together. A feed that
  // only follows does not write and needs none.
  auto scope = store_.begin();
  if (!scope) return tl::unexpected(scope.error());
  const Result<void> done = apply_each(message, line);
  // After a failed step the writes before it stay, as they would without the scope.
  auto committed = scope->commit();
  // The error of the failed step goes before an error of the commit, as it came first.
  if (!done) return done;
  return committed;
}

Result<void> Feed::apply_each(const json& message, std::size_t line) {
  if (!message.is_array()) return apply_one(message, line);
  for (const auto& one : message) {
    // Stops at the first store failure, with the earlier elements already applied to the books. An
    // array nested inside the array is not unpacked but counted as malformed.
    if (auto done = apply_one(one, line); !done) return done;
  }
  return {};
}

void Feed::malformed(const char* why, std::size_t line) {
  ++counts_.malformed;
  // A feed that only follows still counts bad messages but does not log them.
  if (follow_only_) return;
  std::vector<log::Field> fields{{"reason", why}};
  if (line != 0) fields.push_back({"line", std::to_string(line)});
  malformed_log_.warn(why, std::move(fields));
}

Result<void> Feed::apply_one(const json& message, std::size_t line) {
  // Expiry comes before the message, so orders that this sweep closes are no longer open when a
  // trade in the message is matched. If the sweep fails, the message is not applied at all.
  if (auto expired = tick(); !expired) return tl::unexpected(expired.error());
  if (!message.is_object()) {
    malformed("not an object", line);
    return {};
  }
  const auto type = text_member(message, "event_type");
  if (!type) {
    malformed("no event_type", line);
    return {};
  }
  if (*type == "book") return apply_book(message, line);
  if (*type == "price_change") return apply_changes(message, line);
  if (*type == "tick_size_change") return apply_tick_change(message, line);
  if (*type == "last_trade_price") {
    const auto asset = text_member(message, "asset_id");
    const auto price = number_member(message, "price");
    const auto size = number_member(message, "size");
    const auto side = text_member(message, "side");
    if (!asset || !price || !size || !side) {
      malformed("trade without asset_id, price, size or side", line);
      return {};
    }
    // Without store writes there is nothing to fill, so the trade is only counted.
    if (follow_only_) {
      ++counts_.trades;
      return {};
    }
    auto filled = store_.apply_maker_trade({*asset, *price, *size, *side, timestamp_text(message)},
                                           fill_rule_);
    // The counters move only after the store has accepted the trade, so a failed one is not
    // counted.
    if (!filled) return tl::unexpected(filled.error());
    ++counts_.trades;
    counts_.filled += *filled;
    return {};
  }
  ++counts_.ignored;
  std::vector<log::Field> fields{{"event_type", *type}};
  if (line != 0) fields.push_back({"line", std::to_string(line)});
  log::debug("korrin::maker", "ignored book message", std::move(fields));
  return {};
}

Result<void> Feed::apply_book(const json& message, std::size_t line) {
  const auto asset = text_member(message, "asset_id");
  const auto bids = read_levels(message, "bids");
  const auto asks = read_levels(message, "asks");
  if (!asset || !bids || !asks) {
    malformed("book without asset_id or readable bids and asks", line);
    return {};
  }
  const auto tick = tick_member(message, "tick_size");
  // `tick` has three outcomes: an error for an unreadable value, an empty optional when the
  // message names none, and a tick. Only the first rejects the book.
  if (!tick) {
    malformed("book with an unreadable tick_size", line);
    return {};
  }
  if (!listed(*asset)) {
    ++counts_.unlisted;
    return {};
  }
  // Creates the book on first sight of the token. Until this has happened, price changes for the
  // token have nothing to build on and are passed over.
  auto& book = books_[*asset];
  replace_side(book.bids, *bids);
  replace_side(book.asks, *asks);
  // A book that names no tick leaves the tick known so far in place.
  if (*tick) ticks_.insert_or_assign(*asset, **tick);
  meta_[*asset] = json{{"market", member_or_null(message, "market")},
                       {"timestamp", member_or_null(message, "timestamp")},
                       {"hash", member_or_null(message, "hash")}};
  ++counts_.books;
  // Callers need only success or failure here, so the number of quotes placed is dropped;
  // place_now has already added it to the counters.
  return place_now().transform([](std::uint64_t) {});
}

Result<void> Feed::apply_changes(const json& message, std::size_t line) {
  const auto it = message.find("price_changes");
  if (it == message.end() || !it->is_array() || it->empty()) {
    malformed("price_change without price_changes", line);
    return {};
  }
  // All entries are read before the first is applied, so an unreadable one discards the message
  // whole and no book is left half changed.
  std::vector<Change> changes;
  for (const auto& raw : *it) {
    auto change = read_change(raw);
    if (!change) {
      malformed("unreadable price change", line);
      return {};
    }
    changes.push_back(std::move(*change));
  }
  std::size_t applied = 0;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const Change& change = changes[i];
    if (!listed(change.asset_id)) {
      ++counts_.unlisted;
      continue;
    }
    const auto book = books_.find(change.asset_id);
    // A change only means something on top of a whole book. Without one it is counted as stale,
    // and no book is made up from it.
    if (book == books_.end()) {
      ++counts_.stale_changes;
      continue;
    }
    ++applied;
    // Market and timestamp stand on the message, but the hash stands on each entry. Index i fits
    // both lists because every raw entry has added exactly one change.
    meta_[change.asset_id] = json{{"market", member_or_null(message, "market")},
                                  {"timestamp", member_or_null(message, "timestamp")},
                                  {"hash", member_or_null((*it)[i], "hash")}};
    if (change.bid) {
      book->second.update_bid(change.level.price, change.level.size);
    } else {
      book->second.update_ask(change.level.price, change.level.size);
    }
  }
  // Counts messages, not levels: three applied entries add 1. Quotes are also placed once, after
  // the last level, so they are not based on a book between two changes.
  if (applied == 0) return {};
  ++counts_.level_changes;
  return place_now().transform([](std::uint64_t) {});
}

Result<void> Feed::apply_tick_change(const json& message, std::size_t line) {
  const auto asset = text_member(message, "asset_id");
  const auto tick = tick_member(message, "new_tick_size");
  // Unlike in a book message, a missing tick is an error here, as the tick is all this message
  // brings.
  if (!asset || !tick || !*tick) {
    malformed("tick_size_change without asset_id or a readable new_tick_size", line);
    return {};
  }
  if (!listed(*asset)) {
    ++counts_.unlisted;
    return {};
  }
  ticks_.insert_or_assign(*asset, **tick);
  ++counts_.tick_changes;
  // A finer tick may leave room to improve on a book already held.
  if (!books_.contains(*asset)) return {};
  return place_now().transform([](std::uint64_t) {});
}

// Sweeps expired orders at most once a minute, though it is called for each message. After a sweep
// at 12:00:00 a call at 12:00:59 returns 0 and one at 12:01:00 sweeps again; the very first call
// sweeps at once.
Result<std::uint64_t> Feed::tick() {
  const auto now = clock::utc_now();
  if (last_expiry_ && now - *last_expiry_ < std::chrono::minutes(1)) return 0;
  if (follow_only_) {
    last_expiry_ = now;
    return 0;
  }
  auto expired = store_.expire_maker_orders();
  if (!expired) return tl::unexpected(expired.error());
  // Set only after success, so a failed sweep is tried again at the next call instead of a minute
  // later.
  last_expiry_ = now;
  counts_.expired += *expired;
  return *expired;
}

// The entry point for placing outside a message: it opens a scope of its own, while the handlers
// call place_now inside the scope that apply already holds. An error of the placing is returned
// ahead of one of the commit.
Result<std::uint64_t> Feed::place() {
  auto scope = store_.begin();
  if (!scope) return tl::unexpected(scope.error());
  auto placed = place_now();
  auto committed = scope->commit();
  if (!placed) return placed;
  if (!committed) return tl::unexpected(committed.error());
  return placed;
}

Result<std::uint64_t> Feed::place_now() {
  if (follow_only_) return 0;
  auto placed = maker::place_candidates(store_, *tokens_, books_, ticks_);
  if (!placed) return tl::unexpected(placed.error());
  counts_.placed += placed->opened;
  counts_.off_tick += placed->off_tick;
  return placed->opened;
}

void Feed::set_assets(const AssetMap& assets) {
  set_tokens(std::make_shared<const maker::TokenIndex>(maker::token_index(assets)));
}

// The new index goes in before the pruning, which asks listed() about every token held. Books,
// ticks and meta are pruned alike, so a dropped token that returns later starts without old data.
void Feed::set_tokens(std::shared_ptr<const maker::TokenIndex> tokens) {
  tokens_ = std::move(tokens);
  assets_given_ = true;
  const auto unlisted = [this](const auto& entry) { return !listed(entry.first); };
  std::erase_if(books_, unlisted);
  std::erase_if(ticks_, unlisted);
  std::erase_if(meta_, unlisted);
}

json Feed::compacted_books() const {
  json out = json::object();
  for (const auto& [token, book] : books_) {
    json message = json::object();
    message["asset_id"] = token;
    if (const auto it = meta_.find(token); it != meta_.end()) {
      for (const auto& [key, value] : it->second.items()) message[key] = value;
    }
    message["bids"] = levels_json(book.bids);
    message["asks"] = levels_json(book.asks);
    json compacted = maker::compact_book(message);
    // The tick comes from ticks_, where a later tick change may have replaced the one its book
    // message named. It is added after the compaction, to the finished book.
    if (const auto tick = ticks_.find(token); tick != ticks_.end()) {
      compacted["tick_size"] = tick->second;
    }
    out[token] = std::move(compacted);
  }
  return out;
}

// Works in two passes so that one unreadable book fails the call with the feed unchanged. Books of
// tokens that `books` does not name stay as they are, and no quotes are placed here.
Result<std::size_t> Feed::restore_books(const json& books) {
  if (!books.is_object()) return fail(ErrorKind::InvalidInput, "the books are not a JSON object");
  struct Restored {
    std::string token;
    maker::BookState book;
    std::optional<double> tick;
  };
  std::vector<Restored> restored;
  for (const auto& [token, value] : books.items()) {
    const auto bids = value.is_object() ? read_levels(value, "bids") : std::nullopt;
    const auto asks = value.is_object() ? read_levels(value, "asks") : std::nullopt;
    const auto tick = value.is_object() ? tick_member(value, "tick_size")
                                        : Result<std::optional<double>>(std::optional<double>());
    if (token.empty() || !bids || !asks || !tick) {
      return fail(ErrorKind::InvalidInput,
                  fmt::format("the book of token '{}' is not readable", token));
    }
    // Before an asset set is given every book is taken, and set_tokens prunes them later. An
    // unlisted book must still be readable, as this test comes after the check, but it is left out
    // of the returned count.
    if (assets_given_ && !listed(token)) continue;
    maker::BookState book;
    for (const auto& level : *bids) book.update_bid(level.price, level.size);
    for (const auto& level : *asks) book.update_ask(level.price, level.size);
    restored.push_back({token, std::move(book), *tick});
  }
  for (auto& [token, book, tick] : restored) {
    const json& value = books[token];
    meta_[token] = json{{"market", member_or_null(value, "market")},
                        {"timestamp", member_or_null(value, "timestamp")},
                        {"hash", member_or_null(value, "hash")}};
    books_[token] = std::move(book);
    if (tick) {
      ticks_.insert_or_assign(token, *tick);
    } else {
      // An older tick must not outlive the book it belonged to when the restored one has none.
      ticks_.erase(token);
    }
  }
  return restored.size();
}

namespace {

// A double as text that reads back to the same double (NaN and the infinities included).
std::string exact_text(double value) { return fmt::format("{}", value); }

// The double a text of exact_text gives; absent for anything else.
std::optional<double> exact_value(const json& text) {
  if (!text.is_string()) return std::nullopt;
  return maker::parse_decimal(text.get_ref<const std::string&>());
}

// Sizes are written as text, so NaN and the infinities survive the round trip in the same form as
// ordinary sizes.
json levels_state(const maker::Levels& side) {
  json out = json::object();
  for (const auto& [price, size] : side) out[price] = exact_text(size);
  return out;
}

// The doubles of a state written by exact_text: key -> value.
template <class Map>
Result<void> read_exact(const json& texts, const char* what, Map& out) {
  if (!texts.is_object())
    return fail(ErrorKind::InvalidInput, fmt::format("{}: not an object", what));
  for (const auto& [key, text] : texts.items()) {
    const auto value = exact_value(text);
    if (!value) {
      return fail(ErrorKind::InvalidInput,
                  fmt::format("{}: the value of '{}' is not a number's text", what, key));
    }
    // On a failure `out` keeps the entries read so far, so callers pass a fresh map and drop it on
    // error.
    out.emplace(key, *value);
  }
  return {};
}

// The object member `key` of `state`, or an empty object when the state has none.
const json& object_member(const json& state, const char* key) {
  // Static because a reference to it is returned. In the other case the reference points into
  // `state`, which has to outlive its use.
  static const json kEmpty = json::object();
  const auto it = state.find(key);
  return it == state.end() ? kEmpty : *it;
}

Result<maker::TokenIndex> read_token_index(const json& tokens) {
  maker::TokenIndex index;
  // The conversions to the index's own types throw when the JSON has another shape; the catch
  // turns that into an error result like the others.
  try {
    index.yes = object_member(tokens, "yes").get<decltype(index.yes)>();
    index.no = object_member(tokens, "no").get<decltype(index.no)>();
    for (const auto& [token, tick] : object_member(tokens, "listed").items()) {
      // Null stands for a token that is listed without a tick, which is different from a token
      // missing from the list.
      if (tick.is_null()) {
        index.listed.emplace(token, std::nullopt);
        continue;
      }
      const auto value = exact_value(tick);
      if (!value) return fail(ErrorKind::InvalidInput, "the listed tick of " + token);
      index.listed.emplace(token, *value);
    }
  } catch (const json::exception& e) {
    return fail(ErrorKind::InvalidInput, fmt::format("the asset set: {}", e.what()));
  }
  return index;
}

}  // namespace

// Saves what restore_state needs to continue exactly, including the asset set and the time of the
// last sweep, which compacted_books leaves out. The message counters and the follow-only setting
// are not part of it.
json Feed::state() const {
  json listed = json::object();
  for (const auto& [token, tick] : tokens_->listed)
    listed[token] = tick ? json(exact_text(*tick)) : json(nullptr);
  json books = json::object();
  for (const auto& [token, book] : books_)
    books[token] = {{"bids", levels_state(book.bids)}, {"asks", levels_state(book.asks)}};
  json ticks = json::object();
  for (const auto& [token, tick] : ticks_) ticks[token] = exact_text(tick);
  json meta = json::object();
  for (const auto& [token, value] : meta_) meta[token] = value;
  return {{"assets_given", assets_given_},
          {"tokens", {{"yes", json(tokens_->yes)}, {"no", json(tokens_->no)}, {"listed", listed}}},
          {"books", std::move(books)},
          {"ticks", std::move(ticks)},
          {"meta", std::move(meta)},
          {"last_expiry",
           last_expiry_ ? json(last_expiry_->time_since_epoch().count()) : json(nullptr)}};
}

// Everything is read into locals first and assigned only when all of it was readable, so a failure
// leaves the feed as it was. Missing "tokens", "books", "ticks" or "meta" count as empty, but
// "assets_given" and "last_expiry" must be there.
Result<void> Feed::restore_state(const json& state) {
  const auto unreadable = [](const std::string& what) {
    return fail(ErrorKind::InvalidInput, "the feed's saved state is unreadable: " + what);
  };
  if (!state.is_object()) return unreadable("not an object");
  const auto given = state.find("assets_given");
  const auto expiry = state.find("last_expiry");
  if (given == state.end() || !given->is_boolean()) return unreadable("no assets_given");
  if (expiry == state.end() || !(expiry->is_null() || expiry->is_number_integer()))
    return unreadable("no last_expiry");
  auto tokens = read_token_index(object_member(state, "tokens"));
  if (!tokens) return unreadable(tokens.error().message);
  BookMap books;
  for (const auto& [token, book] : object_member(state, "books").items()) {
    maker::BookState read;
    Result<void> sides = book.is_object()
                             ? read_exact(object_member(book, "bids"), "bids", read.bids)
                             : fail(ErrorKind::InvalidInput, "not an object");
    if (sides) sides = read_exact(object_member(book, "asks"), "asks", read.asks);
    if (!sides) return unreadable(fmt::format("the book of {}: {}", token, sides.error().message));
    books.emplace(token, std::move(read));
  }
  maker::TickMap ticks;
  if (auto r = read_exact(object_member(state, "ticks"), "ticks", ticks); !r)
    return unreadable(r.error().message);
  decltype(meta_) meta;
  for (const auto& [token, value] : object_member(state, "meta").items())
    meta.emplace(token, value);

  tokens_ = std::make_shared<const maker::TokenIndex>(std::move(*tokens));
  assets_given_ = given->get<bool>();
  books_ = std::move(books);
  ticks_ = std::move(ticks);
  meta_ = std::move(meta);
  // Null leaves the time unset, so the next tick() sweeps at once. A number is the raw count of
  // the clock's own duration, just as state() wrote it.
  last_expiry_.reset();
  if (expiry->is_number_integer())
    last_expiry_ = clock::WallTime(clock::WallTime::duration(expiry->get<std::int64_t>()));
  return {};
}

// Drops what is held for tokens whose messages may have been missed. Until a whole book arrives,
// their price changes count as stale and top_of_book has no answer for them.
void Feed::await_books(const std::vector<std::string>& tokens) {
  for (const auto& token : tokens) {
    if (const auto it = books_.find(token); it != books_.end()) books_.erase(it);
    if (const auto it = meta_.find(token); it != meta_.end()) meta_.erase(it);
    // A tick change missed in the gap would leave a wrong one; the whole book brings it again.
    if (const auto it = ticks_.find(token); it != ticks_.end()) ticks_.erase(it);
  }
}

std::optional<clob::TopOfBook> Feed::top_of_book(std::string_view token_id) const {
  const auto it = books_.find(token_id);
  // Absent means that no book is held; a book without asks still gives a top, with its ask left
  // empty.
  if (it == books_.end()) return std::nullopt;
  return top_of(it->second);
}

}  // namespace korrin::driver
