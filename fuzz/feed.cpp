// Order-book feed text through the path `korrin maker` applies it: FeedReader splits the
// lines, parses each (korrin::parse_json), skips what the mark says was applied, moves the
// message clock and hands every message to a Feed over a ledger in memory, where quotes are
// placed on the signals of two markets, filled by trades and expired. The reader's checkpoint
// writes the book state file and reads it back: the compacted books and the mark must come
// back unchanged, and books restored from them must compact to the same books.
//
// The signals are written at 17 July 2026 12:00 UTC (venue milliseconds 1784289600000);
// quotes are placed for messages stamped within 20 minutes after.

#include "feed/feed.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "feed/book_state.h"
#include "feed/feed_reader.h"
#include "korrin/store.h"
#include "ledger.h"
#include "support.h"

using namespace korrin;

namespace {

driver::AssetMap assets() {
  return {{"y20", {"m20", edge::Side::Yes}},
          {"n20", {"m20", edge::Side::No}},
          {"y22", {"m22", edge::Side::Yes}},
          {"n22", {"m22", edge::Side::No}}};
}

// The book state file of this process, as the maker's checkpoint writes it.
const std::filesystem::path& state_path() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("korrin-fuzz-feed-" + std::to_string(::getpid()) + ".books.json");
  return path;
}

Result<void> write_and_read_back(const driver::Feed& feed, const driver::FeedReader& reader) {
  const driver::BookStateFile state{feed.compacted_books(), reader.mark()};
  if (auto written = driver::write_book_state(state_path(), state); !written) return written;
  const auto read = driver::read_book_state(state_path());
  fuzz::check(read.has_value() && read->has_value(), "the written book state reads back");
  fuzz::check((*read)->books == state.books, "the compacted books read back unchanged");
  fuzz::check((*read)->mark == state.mark, "the mark reads back unchanged");
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_log();
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove(state_path(), ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::Ledger ledger("korrin-fuzz-feed");
  store::Store& store = ledger.store();
  driver::Feed feed(store);
  feed.set_assets(assets());
  {
    std::optional<driver::FeedReader> reader;
    reader.emplace(feed, /*message_time=*/true, [&] { return write_and_read_back(feed, *reader); });
    const auto done = reader->process(fuzz::text(data, size), /*hold_partial_tail=*/false);
    fuzz::check(done.has_value(), "a ledger in memory takes every message");
    fuzz::check(reader->checkpoint().has_value(), "the book state is written");
  }

  const nlohmann::json books = feed.compacted_books();
  driver::Feed restored(store);
  const auto count = restored.restore_books(books);
  fuzz::check(count.has_value() && *count == books.size(), "compacted books restore");
  fuzz::check(restored.compacted_books() == books, "restored books compact to the same books");
  ledger.reset();
  return 0;
}
