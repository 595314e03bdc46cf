// The book state file of `korrin maker` (driver::parse_book_state, the text read_book_state
// reads), its books restored into a Feed (Feed::restore_books) and compacted again
// (Feed::compacted_books, maker::compact_book). Restoring what was compacted must give the
// same compacted books.
// The same text as the feed's saved state that a replay's checkpoint keeps (Feed::state,
// Feed::restore_state): a state restored must write itself again and restore into another
// feed unchanged, one refused must leave the feed as it was, and a restored feed takes a book
// and a level change of every token it lists.

#include "feed/book_state.h"

#include <nlohmann/json.hpp>

#include "feed/feed.h"
#include "korrin/json_text.h"
#include "korrin/maker.h"
#include "korrin/store.h"
#include "support.h"

using namespace korrin;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_log();
  return 0;
}

namespace {

void saved_feed_state(store::Store& store, std::string_view text) {
  const auto value = parse_json(text, "feed state");
  if (!value) return;
  driver::Feed feed(store);
  feed.set_follow_only(true);
  const nlohmann::json fresh = feed.state();
  if (!feed.restore_state(*value)) {
    fuzz::check(feed.state() == fresh, "a refused state leaves the feed as it was");
    return;
  }
  const nlohmann::json state = feed.state();
  static_cast<void>(state.dump());
  driver::Feed again(store);
  again.set_follow_only(true);
  fuzz::check(again.restore_state(state).has_value(), "a written state restores");
  fuzz::check(again.state() == state, "a restored state writes the same state");
  for (const auto& [token, tick] : state.at("tokens").at("listed").items()) {
    const nlohmann::json book = {{"event_type", "book"},
                                 {"asset_id", token},
                                 {"bids", {{{"price", "0.5"}, {"size", "1"}}}},
                                 {"asks", nlohmann::json::array()}};
    const nlohmann::json change = {
        {"event_type", "price_change"},
        {"price_changes",
         {{{"asset_id", token}, {"price", "0.5"}, {"size", "0"}, {"side", "BUY"}}}}};
    fuzz::check(again.apply(book).has_value() && again.apply(change).has_value(),
                "a restored feed takes messages");
    static_cast<void>(again.top_of_book(token));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Restoring books, or a state into a feed that only follows, writes nothing to the ledger:
  // one serves every input.
  static auto store = store::Store::open(":memory:");
  fuzz::check(store.has_value(), "a ledger in memory opens");
  saved_feed_state(*store, fuzz::text(data, size));

  const auto state = driver::parse_book_state(fuzz::text(data, size));
  if (!state) return 0;
  for (const auto& [token, book] : state->books.items()) {
    const auto compacted = maker::compact_book(book);
    fuzz::check(maker::compact_book(compacted) == compacted, "a compacted book is compact");
  }

  driver::Feed feed(*store);
  const auto restored = feed.restore_books(state->books);
  if (!restored) return 0;
  const nlohmann::json books = feed.compacted_books();
  static_cast<void>(books.dump());
  driver::Feed again(*store);
  const auto count = again.restore_books(books);
  fuzz::check(count.has_value() && *count == books.size(), "compacted books restore");
  fuzz::check(again.compacted_books() == books, "restored books compact to the same books");
  return 0;
}
