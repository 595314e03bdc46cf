#pragma once
// The order-book feed of the maker simulation: applies the venue's market-channel messages
// (full books, level changes, tick size changes, trades) to one BookState per token, places
// simulated maker quotes after book updates, hands every trade to the maker ledger and
// expires old quotes.
// A replay feeds it recorded messages; `korrin maker` feeds it a file or a URL.
//
// Messages (JSON objects, the venue's field names; prices are texts kept as written, sizes
// are numbers or numeric texts, tick sizes venue numbers (gamma::venue_number) in (0, 1)):
//   {"event_type": "book", "asset_id": T, "market": M, "timestamp": "ms", "hash": H,
//    "bids": [{"price": ".48", "size": "30"}, ...], "asks": [...], "tick_size": "0.01"}
//       the whole book of token T: levels missing from it are removed; "tick_size" (optional,
//       null as absent) becomes the token's tick;
//   {"event_type": "price_change", "market": M, "timestamp": "ms",
//    "price_changes": [{"asset_id": T, "price": "0.49", "size": "0", "side": "BUY"}, ...]}
//       level changes, "BUY" on the bids and "SELL" on the asks; size 0 removes the level. A
//       change is applied only to a whole book held (one of a "book" message or restored from
//       the book state file): for any other token it is counted as stale and skipped, so no
//       book is ever built from changes alone, whatever the feed;
//   {"event_type": "tick_size_change", "asset_id": T, "new_tick_size": "0.001", ...}
//       the token's tick from now on;
//   {"event_type": "last_trade_price", "asset_id": T, "market": M, "price": "0.49",
//    "side": "SELL", "size": "10", "timestamp": "ms"}
//       one trade; "side" is the taker's side, so a "SELL" hit the bids.
// A JSON array of such objects is applied element by element. Other event types are
// counted as ignored; a message missing a field above, or with an unreadable one, is counted
// as malformed and skipped as a whole.
//
// Books, level changes and ticks are kept only for the tokens of the asset set (set_assets:
// the listing's tokens, those the market channel subscribes to); the books, changes and tick
// changes of any other token are counted as unlisted and dropped, so a feed of tokens nobody
// asked for holds no memory. Before an asset set is given no token is listed. A token's tick
// for quotes is the feed's (its last book's "tick_size" or "tick_size_change"), else the
// listing's, else maker::kDefaultTick.
//
// The ledger writes of one apply() (a message or an array of them) share one write scope:
// a trade against a few hundred open quotes is one commit instead of one per quote.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "korrin/clob.h"
#include "korrin/clock.h"
#include "korrin/error.h"
#include "korrin/gamma.h"
#include "korrin/log.h"
#include "korrin/maker.h"
#include "korrin/store.h"

namespace korrin::driver {

// What the feed did, counted since it was made.
struct FeedCounts {
  std::uint64_t books = 0;          // full book messages applied
  std::uint64_t level_changes = 0;  // price_change messages applied
  std::uint64_t trades = 0;         // trades handed to the maker ledger
  std::uint64_t ignored = 0;        // well-formed messages of other types
  std::uint64_t malformed = 0;      // messages skipped as unreadable
  std::uint64_t placed = 0;         // maker quotes opened
  std::uint64_t filled = 0;         // maker quotes filled by trades
  std::uint64_t expired = 0;        // maker quotes expired
  std::uint64_t stale_changes = 0;  // level changes skipped: no whole book of their token held
  std::uint64_t tick_changes = 0;   // tick_size_change messages applied
  std::uint64_t unlisted = 0;       // books, level changes and tick changes of unlisted tokens
  std::uint64_t off_tick = 0;       // quotes skipped: the best bid is off the token's tick

  bool operator==(const FeedCounts&) const = default;
};

// Token id -> its market and side; token id -> its book.
using AssetMap = maker::AssetMap;
using BookMap = maker::BookMap;

// The YES and NO tokens of every bucket of `events` with their market, side and the market's
// listed tick.
AssetMap assets_of(const std::vector<gamma::WeatherEvent>& events);

// The top of `book`: best bid with its size, best ask with the size resting at that price.
clob::TopOfBook top_of(const maker::BookState& book);

class Feed {
 public:
  // A feed writing to `store`. REQUIRES: `store` outlives the feed.
  explicit Feed(store::Store& store);

  // How reported sales fill the quotes (maker::fill_rule of the configuration); the stored
  // queue is always the one observed.
  void set_fill_rule(const store::FillRule& rule) { fill_rule_ = rule; }

  // While on, messages and tick() move the books, the ticks and the expiry clock as they
  // would, and nothing reaches the ledger: no quote is placed, filled or expired. A resumed
  // replay follows this way the steps whose writes its ledger already holds.
  // Messages skipped as malformed are counted, and logged only when not following.
  void set_follow_only(bool on) { follow_only_ = on; }
  bool follow_only() const { return follow_only_; }
  // Counts from zero again (counts()).
  void reset_counts() { counts_ = {}; }

  // Replaces the asset set (from the current listing): the tokens whose books are kept and
  // quotes may be placed on, with the listing's ticks. Drops the books and ticks of tokens
  // no longer in it.
  void set_assets(const AssetMap& assets);
  // The same with the index of the assets, shared with other feeds (a replayed period reads
  // each listing once for all its replays). REQUIRES: `tokens` is not null.
  void set_tokens(std::shared_ptr<const maker::TokenIndex> tokens);

  // Applies one message (or an array of them) in one write scope (a savepoint inside one the
  // caller opened); see the header comment. Expires due quotes first, places quotes after a
  // book update. `line`, when not 0, is where the message was read and goes into the log of
  // a malformed one. Fails only with a ledger error; the writes made before it are kept, as
  // they would be one by one.
  [[nodiscard]] Result<void> apply(const nlohmann::json& message, std::size_t line = 0);
  // The same from message text; text that is not JSON is one malformed message.
  [[nodiscard]] Result<void> apply_text(std::string_view text, std::size_t line = 0);

  // Expires quotes past their lifetime when a minute of clock time has gone by since the
  // last expiry run (or none ran yet); returns how many expired.
  [[nodiscard]] Result<std::uint64_t> tick();
  // Places maker quotes on the current books (after a scan wrote new signals) in one write
  // scope; returns how many were opened.
  [[nodiscard]] Result<std::uint64_t> place();

  // Every book held, token id -> its compacted book message (maker::compact_book): the
  // token's last "market", "timestamp" and "hash" as the feed reported them (null when never
  // seen; a level change leaves "hash" at the change's own, or null) and its five best levels
  // a side, prices as written, sizes as numbers ("nan" and "inf" as texts), with the feed's
  // tick of the token as the number "tick_size" when it has one (a key older readers skip).
  nlohmann::json compacted_books() const;
  // Replaces the books of the tokens in `books` (an object of the form compacted_books()
  // writes) with their levels and ticks; each counts as a whole book. Once an asset set is
  // given, entries of unlisted tokens are left out; before, all are kept (the file was
  // written from listed books) and the first asset set drops the others. Counts nothing,
  // places nothing; returns how many books were restored. Fails naming the first token
  // whose entry is not a readable book; the books are then unchanged.
  [[nodiscard]] Result<std::size_t> restore_books(const nlohmann::json& books);

  // What following the messages built, as a JSON object: the asset set, the books at full
  // depth, the ticks, each book's last market, timestamp and hash, and the last expiry run.
  // A feed given it with restore_state moves and answers from then on as this one does.
  nlohmann::json state() const;
  // Replaces the asset set, the books, the ticks and the expiry clock with those of `state`
  // (of the form state() writes); counts, the fill rule and following stay as they are.
  // Fails saying what is unreadable; the feed is then unchanged.
  [[nodiscard]] Result<void> restore_state(const nlohmann::json& state);

  // Drops the books and the feed's ticks of `tokens` (a live feed lost them: a gap, a new
  // subscription); level changes for them are stale until a whole book of each arrives, so
  // a book is never patched across a gap.
  void await_books(const std::vector<std::string>& tokens);

  // The top of the token's book; absent when the feed has no book for it.
  std::optional<clob::TopOfBook> top_of_book(std::string_view token_id) const;

  // When quotes were last expired (tick()); absent before the first expiry run.
  std::optional<clock::WallTime> last_expiry() const { return last_expiry_; }
  const BookMap& books() const { return books_; }
  // The ticks the feed reported, token id -> tick (books' "tick_size", tick_size_change).
  const maker::TickMap& ticks() const { return ticks_; }
  // The tick quotes on `token_id` are placed on (maker::quote_tick).
  double quote_tick(std::string_view token_id) const {
    return maker::quote_tick(*tokens_, ticks_, token_id);
  }
  // Whether `token_id` is in the asset set.
  bool listed(std::string_view token_id) const { return tokens_->listed.contains(token_id); }
  const FeedCounts& counts() const { return counts_; }

 private:
  [[nodiscard]] Result<void> apply_each(const nlohmann::json& message, std::size_t line);
  [[nodiscard]] Result<void> apply_one(const nlohmann::json& message, std::size_t line);
  [[nodiscard]] Result<void> apply_book(const nlohmann::json& message, std::size_t line);
  [[nodiscard]] Result<void> apply_changes(const nlohmann::json& message, std::size_t line);
  [[nodiscard]] Result<void> apply_tick_change(const nlohmann::json& message, std::size_t line);
  [[nodiscard]] Result<std::uint64_t> place_now();
  void malformed(const char* why, std::size_t line);

  store::Store& store_;
  // Of the assets: which tokens are kept, and the quote placement after every message.
  std::shared_ptr<const maker::TokenIndex> tokens_ = std::make_shared<const maker::TokenIndex>();
  bool assets_given_ = false;  // whether set_assets or set_tokens ran
  BookMap books_;              // whole books of listed tokens only
  maker::TickMap ticks_;       // of listed tokens only
  // Token id -> {"market", "timestamp", "hash"} of the latest message that changed its book.
  std::unordered_map<std::string, nlohmann::json, maker::TextHash, std::equal_to<>> meta_;
  FeedCounts counts_;
  // A flood of unreadable messages is logged as a sample of each reason.
  log::SampledWarnings malformed_log_{"korrin::maker", "skipped malformed book message"};
  store::FillRule fill_rule_;
  std::optional<clock::WallTime> last_expiry_;
  bool follow_only_ = false;
};

}  // namespace korrin::driver
