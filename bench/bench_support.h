#pragma once
// What the ledger benchmarks share: unwrapping results, temporary folders removed at exit, and
// a bare prepared sqlite3 statement for writing generated rows fast (and for the floors the
// Store is measured against).

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "korrin/error.h"

namespace korrin::bench {

// The value of a result a benchmark cannot do without; its failure ends the run.
template <class T>
T must(Result<T> result) {
  if (!result) throw std::runtime_error(result.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// A temporary directory for the run, removed at exit.
class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& parent) {
    std::string pattern = (parent / "korrin-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::filesystem::path file(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Where large generated ledgers go: memory-backed /dev/shm when there is one, so that writing
// them is not held up by the disk; their reads are served from memory once written either way.
inline TempDir& memory_temp_dir() {
  static TempDir dir(std::filesystem::is_directory("/dev/shm")
                         ? std::filesystem::path("/dev/shm")
                         : std::filesystem::temp_directory_path());
  return dir;
}

// A prepared statement of a bare connection, finalised on scope exit.
class BareStatement {
 public:
  BareStatement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db));
  }
  ~BareStatement() { sqlite3_finalize(st_); }
  BareStatement(const BareStatement&) = delete;
  BareStatement& operator=(const BareStatement&) = delete;

  // Binds the values in order as ?1, ?2, ... (texts by reference: they must outlive the call;
  // an empty optional binds NULL) and steps the statement once.
  template <class... Ts>
  void run(const Ts&... values) {
    int i = 0;
    (bind(++i, values), ...);
    if (sqlite3_step(st_) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    sqlite3_reset(st_);
  }

 private:
  void bind(int i, std::string_view text) {
    sqlite3_bind_text(st_, i, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  }
  void bind(int i, const std::string& text) { bind(i, std::string_view(text)); }
  void bind(int i, const char* text) { bind(i, std::string_view(text)); }
  void bind(int i, double value) { sqlite3_bind_double(st_, i, value); }
  void bind(int i, int value) { sqlite3_bind_int(st_, i, value); }
  void bind(int i, std::int64_t value) { sqlite3_bind_int64(st_, i, value); }
  template <class T>
  void bind(int i, const std::optional<T>& value) {
    if (value) {
      bind(i, *value);
    } else {
      sqlite3_bind_null(st_, i);
    }
  }

  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// Runs a statement without results; its failure ends the run.
inline void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(db));
}

}  // namespace korrin::bench
