// The book state file of `korrin maker` (driver::parse_book_state, the text read_book_state
// reads), its books restored into a Feed (Feed::restore_books) and compacted again
// (Feed::compacted_books, maker::compact_book). Restoring what was compacted must give the
// same compacted books.

#include "feed/book_state.h"

#include <nlohmann/json.hpp>

#include "feed/feed.h"
#include "korrin/maker.h"
#include "korrin/store.h"
#include "support.h"

using namespace korrin;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Restoring books writes nothing to the ledger: one serves every input.
  static auto store = store::Store::open(":memory:");
  fuzz::check(store.has_value(), "a ledger in memory opens");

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
