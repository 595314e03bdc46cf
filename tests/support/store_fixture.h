#pragma once
// Shared helpers of the ledger tests: a temporary ledger file opened as a Store under a
// manual clock, a bare SQLite connection to look at or prepare files from outside the Store,
// and builders of rows with plain defaults.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "korrin/clock.h"
#include "korrin/store.h"

namespace korrin::store::testing {

// The value of `result`; a test failure naming `what` (and an exception ending the test)
// when it holds an error.
template <class T>
T must(Result<T> result, const char* what = "store call") {
  if (!result) {
    ADD_FAILURE() << what << " failed: [" << as_str(result.error().kind) << "] "
                  << result.error().message;
    throw std::runtime_error(result.error().message);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// A directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A bare connection to a database file. Statement failures are test failures.
class RawDb {
 public:
  explicit RawDb(const std::string& path);
  ~RawDb();
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql);
  // Every row of `sql`, each value as text ("NULL" for NULL, numbers as SQLite prints them).
  std::vector<std::vector<std::string>> rows(const std::string& sql);
  // The first column of the first row, as text ("" when there is no row).
  std::string text(const std::string& sql);
  std::int64_t integer(const std::string& sql);
  double real(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
};

// The declaration of `table` as read back from the file: its columns ("name TYPE PRIMARY
// KEY NOT NULL DEFAULT d REFERENCES t(c)") in file order, or sorted by name, then a composite
// primary key and every UNIQUE constraint ("UNIQUE(a, b)").
std::string declaration(RawDb& db, const std::string& table, bool sorted = false);
// The named indexes of the file, "name ON table(col, col DESC)" with " UNIQUE" for unique
// ones, sorted.
std::vector<std::string> named_indexes(RawDb& db);

// The format of a database file, comparable across files whose tables and columns were
// created in different orders.
struct Format {
  std::vector<std::string> tables;        // sorted
  std::vector<std::string> declarations;  // declaration(sorted) per table, in table order
  std::vector<std::string> indexes;
  bool operator==(const Format&) const = default;
};
Format describe(RawDb& db);
// Prints a Format in test failures.
void PrintTo(const Format& format, std::ostream* out);

// The ledger tests' base: a Store on a fresh temporary file, opened at kStart on a manual
// clock that stays installed for the test, and a bare connection to the same file.
class StoreTest : public ::testing::Test {
 public:
  static const clock::WallTime kStart;  // 2026-07-01T12:00:00Z

  StoreTest();

  // A paper order of event `event` on `market` and `side` (20 shares at 0.5, usd 10,
  // model probability 0.5, edge and net edge 0.15, no fee).
  static NewOrder order(const std::string& event, const std::string& market, edge::Side side);
  // A shadow or experiment order with the same defaults.
  static NewShadowOrder shadow_order(const std::string& event, const std::string& market,
                                     edge::Side side);
  // A snapshot of `event`'s `bucket` with the given reference quotes.
  static Snapshot snapshot(const std::string& event, const std::string& bucket,
                           std::optional<double> reference_bid,
                           std::optional<double> reference_ask);

 protected:
  TempDir dir;
  std::string path;
  clock::ManualClock clock;
  clock::ScopedClock scoped_clock;
  Store store;
  RawDb db;
};

}  // namespace korrin::store::testing
