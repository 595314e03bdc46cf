#pragma once
// The maker simulation's view of the venue's order books: the price levels of each token as
// the feed reports them, the token's bucket market and side, the bounded form in which a
// full book message is persisted, and the simulated maker quotes placed on recent signals.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korrin/config.h"
#include "korrin/edge.h"
#include "korrin/error.h"

namespace korrin::store {
class Store;
struct FillRule;
}  // namespace korrin::store

namespace korrin::maker {

// Hashes level keys so that lookups take a std::string_view without building a std::string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// One side of a book: the price text exactly as the venue wrote it -> shares resting there.
// "0.5" and "0.50" are two levels. Unordered: the feed replaces levels far more often than
// anyone asks for the best price, and the best price needs every key parsed anyway.
using Levels = std::unordered_map<std::string, double, TextHash, std::equal_to<>>;

// The book of one token (one outcome side of one bucket market). Holds only levels whose
// size is positive or not a number; changed only through update_bid and update_ask.
struct BookState {
  Levels bids;
  Levels asks;

  // Removes the level `price` of `side` when `size` is zero or negative (nothing happens if
  // it is absent); otherwise stores `size` under that exact text. NaN counts as positive.
  static void update_level(Levels& side, std::string_view price, double size);
  void update_bid(std::string_view price, double size) { update_level(bids, price, size); }
  void update_ask(std::string_view price, double size) { update_level(asks, price, size); }

  // The highest bid under the IEEE total order (a "nan" key beats every number) with the
  // size resting there; keys that are not decimal numbers are ignored; absent when none
  // parses. Of keys with the same value, the size under the first text in byte order (so
  // that books holding the same levels answer the same, whatever the history of their map).
  std::optional<std::pair<double, double>> best_bid() const;
  // The lowest ask price under the IEEE total order, by the same rules; its size is not
  // returned.
  std::optional<double> best_ask() const;

  bool operator==(const BookState&) const = default;
};

// What the driver knows about one token id.
struct AssetMeta {
  std::string market_id;  // the bucket market, as snapshots record it
  edge::Side side = edge::Side::Yes;
  std::optional<double> tick = std::nullopt;  // the listing's price step; absent: none given
  // False when the market is closed or takes no orders: its book is followed, no quote placed.
  bool tradable = true;

  bool operator==(const AssetMeta&) const = default;
};

// The driver's maps, keyed by token id.
using AssetMap = std::unordered_map<std::string, AssetMeta, TextHash, std::equal_to<>>;
using BookMap = std::unordered_map<std::string, BookState, TextHash, std::equal_to<>>;
// Token id -> the price step the feed last reported for it (a book's "tick_size", a
// "tick_size_change"); it takes precedence over the listing's.
using TickMap = std::unordered_map<std::string, double, TextHash, std::equal_to<>>;

// The price step of quotes on a token for which neither the feed nor the listing gives one.
inline constexpr double kDefaultTick = 0.01;

// The whole of `text` read as a decimal floating-point number: an optional sign, digits with
// an optional point and exponent (".48" and "5." included), or "inf", "infinity", "nan" in
// any case. Absent for anything else, including surrounding spaces and hexadecimal. Values
// beyond the range of a double round to an infinity or a zero.
std::optional<double> parse_decimal(std::string_view text);

// A JSON number as a double, or a JSON string read by parse_decimal; absent for a null
// pointer (the value is missing), for unreadable text and for null, booleans, arrays and
// objects.
std::optional<double> parse_f64(const nlohmann::json* value);

// The persisted form of a book message: "event_type" "book", the message's "asset_id",
// "market", "timestamp" and "hash" copied unchanged (null when missing), and at most five
// "bids" (highest first) and five "asks" (lowest first). Any other member is dropped.
nlohmann::json compact_book(const nlohmann::json& value);

// The level selection of compact_book: the first five levels of the array `key` of `value`
// (none when it is missing or not an array), ordered by the parse_f64 of each level's
// "price" (0 when unreadable) under the IEEE total order, highest first when `descending`.
// Levels of equal price keep their order in the message; each is returned unchanged.
std::vector<nlohmann::json> compact_book_top_levels(const nlohmann::json& value,
                                                    std::string_view key, bool descending);

// The token of each bucket market and side of an AssetMap (market id -> token id, one map a
// side): the reverse lookup quote placement needs, built once per set of assets instead of
// once per placement. Only tradable tokens are quoted on, so only they are in `yes` and `no`.
// Of two tokens claiming one market and side, the one the asset map iterates last wins.
struct TokenIndex {
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> yes;
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> no;
  // Every token of the assets -> the listing's price step of its market (absent: none given).
  std::unordered_map<std::string, std::optional<double>, TextHash, std::equal_to<>> listed;
};

// The index of `assets`.
TokenIndex token_index(const AssetMap& assets);

// The price `steps` ticks above `price` (0: `price` itself) on the grid of `tick`, as the
// double nearest to that decimal (0.511 and one tick of 0.001 give the double of 0.512);
// absent when `price` lies more than 1e-9 off a multiple of `tick`, when `tick` is not a
// decimal in (0, 1) of at most 9 places, or when |price| / tick exceeds 1e15 (NaN included).
std::optional<double> on_tick(double price, double tick, std::int64_t steps = 0);

// The price step quotes on `token` are placed on: the feed's (`reported`), else the listing's
// (`tokens.listed`), else kDefaultTick.
double quote_tick(const TokenIndex& tokens, const TickMap& reported, std::string_view token);

// What one placement did.
struct Placement {
  std::uint64_t opened = 0;    // orders opened
  std::uint64_t off_tick = 0;  // quotes skipped: the best bid does not lie on the token's tick

  bool operator==(const Placement&) const = default;
};

// Rests a simulated maker bid on the token of each recent signal (snapshots of the last 20
// minutes) under the policies "join" (at the best bid, behind its size) and "improve" (one
// tick above it, first in the queue, only while strictly below a known best ask and below 1),
// each order living 30 minutes and storing its tick (quote_tick with `ticks`). Every price is
// a multiple of the tick, written as the double nearest to that decimal; a best bid more than
// 1e-9 off the tick (or a tick that is no decimal of at most 9 places) places neither policy
// and counts as off tick, once per candidate and policy at each placement. Candidates without
// a token, a book, a best bid in [0, 1) or a positive stake are skipped uncounted. Logs each
// opened order; returns what was done, or the first ledger error (orders recorded before it
// stay).
[[nodiscard]] Result<Placement> place_candidates(store::Store& store, const AssetMap& assets,
                                                 const BookMap& books, const TickMap& ticks = {});
// The same with the tokens of token_index(assets), for callers that place often on one set.
[[nodiscard]] Result<Placement> place_candidates(store::Store& store, const TokenIndex& tokens,
                                                 const BookMap& books, const TickMap& ticks = {});

// The fill rule of the configured queue model: Behind keeps the whole queue ahead, AtTouch
// fills on any sale at or through the price, Proportional keeps 1 - the cancel fraction.
store::FillRule fill_rule(const config::Config& config);

}  // namespace korrin::maker
