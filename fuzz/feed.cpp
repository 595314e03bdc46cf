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

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "feed/book_state.h"
#include "feed/feed_reader.h"
#include "store.h"
#include "support.h"

using namespace korrin;

namespace {

constexpr std::int64_t kSignalMs = 1784289600000;

// A NO signal of 5 USD on "m20" and a YES signal on "m22", written at kSignalMs.
void add_signals(store::Store& store) {
  clock::ManualClock at{clock::WallTime(std::chrono::milliseconds(kSignalMs))};
  clock::ScopedClock scoped(at);
  for (const auto& [market, side] :
       {std::pair{"m20", edge::Side::No}, std::pair{"m22", edge::Side::Yes}}) {
    store::Snapshot snap;
    snap.event_slug = "testville-high";
    snap.city = "Testville";
    snap.kind = gamma::ExtremeKind::Highest;
    snap.target_date = "2026-07-18";
    snap.bucket = market;
    snap.market_id = market;
    snap.signal_side = side;
    snap.signal_price = 0.7;
    snap.signal_usd = 5.0;
    fuzz::check(store.insert_snapshot(snap).has_value(), "a signal is written");
  }
}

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

// The ledger of every input: a shared in-memory database that a second connection puts back
// as it was after each input. Opening a ledger runs its migrations, which would take most of
// each execution's time.
class Ledger {
 public:
  static constexpr const char* kUri = "file:korrin-fuzz-feed?mode=memory&cache=shared";

  Ledger() : store_(open()) {
    add_signals(store_);
    fuzz::check(
        sqlite3_open_v2(kUri, &raw_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr) == SQLITE_OK,
        "a second connection to the ledger opens");
    query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'",
          [this](sqlite3_stmt* row) {
            tables_.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(row, 0)), 0);
          });
    for (auto& table : tables_) {
      query("SELECT coalesce(max(rowid), 0) FROM \"" + table.first + "\"",
            [&table](sqlite3_stmt* row) { table.second = sqlite3_column_int64(row, 0); });
    }
    // Ids of AUTOINCREMENT tables start again where they were (when there are such tables).
    bool sequences = false;
    query("SELECT 1 FROM sqlite_master WHERE name = 'sqlite_sequence'",
          [&sequences](sqlite3_stmt*) { sequences = true; });
    if (!sequences) return;
    restore_sequences_ = "DELETE FROM sqlite_sequence;";
    query("SELECT name, seq FROM sqlite_sequence", [this](sqlite3_stmt* row) {
      restore_sequences_ +=
          "INSERT INTO sqlite_sequence (name, seq) VALUES ('" +
          std::string(reinterpret_cast<const char*>(sqlite3_column_text(row, 0))) + "', " +
          std::to_string(sqlite3_column_int64(row, 1)) + ");";
    });
  }

  store::Store& store() { return store_; }

  // Removes every row added since the ledger was made.
  void reset() {
    std::string sql;
    for (const auto& [table, last] : tables_) {
      sql += "DELETE FROM \"" + table + "\" WHERE rowid > " + std::to_string(last) + ";";
    }
    sql += restore_sequences_;
    fuzz::check(sqlite3_exec(raw_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK,
                "the ledger is put back");
  }

 private:
  static store::Store open() {
    sqlite3_config(SQLITE_CONFIG_URI, 1);
    auto store = store::Store::open(kUri);
    fuzz::check(store.has_value(), "a ledger in memory opens");
    return std::move(*store);
  }

  template <class Row>
  void query(const std::string& sql, Row row) {
    sqlite3_stmt* stmt = nullptr;
    fuzz::check(sqlite3_prepare_v2(raw_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK,
                "a query of the ledger prepares");
    while (sqlite3_step(stmt) == SQLITE_ROW) row(stmt);
    sqlite3_finalize(stmt);
  }

  store::Store store_;
  sqlite3* raw_ = nullptr;  // lives as long as the process
  std::vector<std::pair<std::string, sqlite3_int64>> tables_;
  std::string restore_sequences_;
};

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
  static Ledger ledger;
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
