#pragma once
// The ledger the feed targets apply to: a shared in-memory database with a NO signal on "m20"
// and a YES signal on "m22" written at 17 July 2026 12:00 UTC (venue milliseconds
// kSignalMs), put back as it was after each input by a second connection. Opening a ledger
// runs its migrations, which would take most of each execution's time.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "korrin/clock.h"
#include "korrin/store.h"
#include "support.h"

namespace korrin::fuzz {

inline constexpr std::int64_t kSignalMs = 1784289600000;

// A NO signal of 5 USD on "m20" and a YES signal on "m22", written at kSignalMs.
inline void add_signals(store::Store& store) {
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
    check(store.insert_snapshot(snap).has_value(), "a signal is written");
  }
}

// The ledger of every input. REQUIRES: one per process (`name` names its database).
class Ledger {
 public:
  explicit Ledger(const std::string& name)
      : uri_("file:" + name + "?mode=memory&cache=shared"), store_(open(uri_)) {
    add_signals(store_);
    check(sqlite3_open_v2(uri_.c_str(), &raw_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr) ==
              SQLITE_OK,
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

  // Calls `row` with each row of `sql`, read through the second connection.
  template <class Row>
  void query(const std::string& sql, Row row) {
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(raw_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK,
          "a query of the ledger prepares");
    while (sqlite3_step(stmt) == SQLITE_ROW) row(stmt);
    sqlite3_finalize(stmt);
  }

  // Removes every row added since the ledger was made.
  void reset() {
    std::string sql;
    for (const auto& [table, last] : tables_) {
      sql += "DELETE FROM \"" + table + "\" WHERE rowid > " + std::to_string(last) + ";";
    }
    sql += restore_sequences_;
    check(sqlite3_exec(raw_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK,
          "the ledger is put back");
  }

 private:
  static store::Store open(const std::string& uri) {
    sqlite3_config(SQLITE_CONFIG_URI, 1);
    auto store = store::Store::open(uri);
    check(store.has_value(), "a ledger in memory opens");
    return std::move(*store);
  }

  std::string uri_;
  store::Store store_;
  sqlite3* raw_ = nullptr;  // lives as long as the process
  std::vector<std::pair<std::string, sqlite3_int64>> tables_;
  std::string restore_sequences_;
};

}  // namespace korrin::fuzz
