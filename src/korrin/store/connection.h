#pragma once
// The store's SQLite plumbing: the owned connection, its statement cache, parameter
// binding and typed column reads. Internal to src/korrin/store/.
//
// Usage inside a Store method:
//   auto st = conn->cached(kSql);           // prepared on first use, then reused
//   if (!st) return tl::unexpected(st.error());
//   if (auto r = st->run(a, b, c); !r) ...  // binds ?1.. in order, steps to completion
// or, for a query:
//   if (auto r = st->bind(a, b); !r) ...    // texts are copied into the statement
//   while (true) { auto row = st->step(); ...; if (!*row) break; st->row(x, y, z); }
// The Statement resets the statement and clears its bindings when it goes out of scope.
//
// No text is ever bound by reference beyond the storage it points into: run() references
// its arguments only for the call (it steps to completion and clears the bindings before it
// returns), bind() copies every text except a StaticText, whose storage lives for the
// program. A reference to a temporary's storage therefore cannot be bound by mistake.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korrin/edge.h"
#include "korrin/error.h"
#include "korrin/gamma.h"

namespace korrin::store::detail {

struct StatementDeleter {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

struct DatabaseDeleter {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};

// The error of the last failing call on `db`: `code` and SQLite's message, unchanged.
Error sqlite_error(sqlite3* db, int code);

class Connection;

// A text with static storage duration: a string literal or a constant. Its constructors are
// consteval, so it cannot be made from a runtime string (whose storage may die first), and
// binding it by reference is always safe.
class StaticText {
 public:
  consteval StaticText(const char* text) : text_(text) {}  // NOLINT: implicit from literals
  std::string_view view() const { return text_; }

 private:
  std::string_view text_;
};

// A prepared statement in use: binds parameters, steps, reads columns of the current row.
// Destroying it resets the statement and clears its bindings (a cached statement goes back
// to the cache; a one-off statement is finalized).
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds `values` to ?1, ?2, ... in order, for the steps that follow. Texts are copied
  // into the statement (a StaticText is referenced: it lives for the program).
  template <class... Values>
  [[nodiscard]] Result<void> bind(const Values&... values) {
    return bind_all(Texts::Copy, values...);
  }

  // Binds `values`, steps the statement to completion (a write, or a query whose rows are
  // not wanted) and clears the bindings again, so the values only need to live for the
  // call and are referenced, not copied.
  template <class... Values>
  [[nodiscard]] Result<void> run(const Values&... values) {
    Result<void> result = bind_all(Texts::Borrow, values...);
    if (result) result = finish();
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    return result;
  }

  // Advances to the next row: true when one is ready, false when the statement is done.
  [[nodiscard]] Result<bool> step();
  // Steps until the statement is done.
  [[nodiscard]] Result<void> finish();

  // Typed reads of column `col` of the current row; false when the stored value does not
  // fit the type (TEXT for texts; INTEGER for integers; INTEGER or REAL for floats; NULL
  // only for optionals, which take it as absent).
  bool get(int col, std::int64_t& out) const;
  bool get(int col, std::uint64_t& out) const;  // a non-negative INTEGER
  bool get(int col, double& out) const;
  bool get(int col, std::string& out) const;
  // A view of the stored text, valid until the next step or the end of the statement.
  bool get(int col, std::string_view& out) const;
  // The closed sets stored as text: "YES"/"NO" and "highest"/"lowest"; any other text does
  // not fit.
  bool get(int col, edge::Side& out) const;
  bool get(int col, gamma::ExtremeKind& out) const;
  template <class T>
  bool get(int col, std::optional<T>& out) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) {
      out.reset();
      return true;
    }
    T value{};
    if (!get(col, value)) return false;
    out = std::move(value);
    return true;
  }

  // Reads columns 0, 1, ... of the current row into `out...`; false at the first that
  // does not fit (the row is then unreadable and callers skip it where allowed).
  template <class... T>
  bool row(T&... out) const {
    int col = 0;
    return (get(col++, out) && ...);
  }
  // As row(), but an unreadable column is an error naming the column.
  template <class... T>
  [[nodiscard]] Result<void> read(T&... out) const {
    int col = 0;
    const bool ok = ((get(col, out) ? (++col, true) : false) && ...);
    if (!ok) return tl::unexpected(mismatch(col));
    return {};
  }

  // Steps to the first row and reads it into `out...`: false when there is no row, an
  // error when a column does not fit.
  template <class... T>
  [[nodiscard]] Result<bool> one(T&... out) {
    auto more = step();
    if (!more || !*more) return more;
    if (auto r = read(out...); !r) return tl::unexpected(r.error());
    return true;
  }

  // Steps through every row and keeps those that `read_row(statement, row)` accepts; a row
  // it refuses (returns false for) is skipped. Step errors fail the call.
  template <class Row, class ReadRow>
  [[nodiscard]] Result<std::vector<Row>> collect(ReadRow read_row) {
    std::vector<Row> rows;
    while (true) {
      auto more = step();
      if (!more) return tl::unexpected(more.error());
      if (!*more) return rows;
      Row row{};
      if (read_row(static_cast<const Statement&>(*this), row)) rows.push_back(std::move(row));
    }
  }

  // Reads column `col` of the current row into `out`; an error when it does not fit.
  template <class T>
  [[nodiscard]] Result<void> read_at(int col, T& out) const {
    if (get(col, out)) return {};
    return tl::unexpected(mismatch(col));
  }

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool* in_use, StatementHandle owned);

  [[nodiscard]] Result<void> check(int rc) const;
  Error mismatch(int col) const;

  // How texts are bound: copied (they may die before the statement is stepped), or
  // borrowed for the length of a call that steps and clears the statement itself.
  enum class Texts { Copy, Borrow };

  template <class... Values>
  [[nodiscard]] Result<void> bind_all(Texts texts, const Values&... values) {
    int index = 0;
    Result<void> result;
    ((result = bind_one(++index, texts, values)) && ...);
    return result;
  }

  [[nodiscard]] Result<void> bind_one(int index, Texts, std::nullopt_t);
  [[nodiscard]] Result<void> bind_one(int index, Texts, std::int64_t value);
  [[nodiscard]] Result<void> bind_one(int index, Texts texts, int value) {
    return bind_one(index, texts, std::int64_t{value});
  }
  [[nodiscard]] Result<void> bind_one(int index, Texts, double value);
  [[nodiscard]] Result<void> bind_one(int index, Texts texts, bool value) {
    return bind_one(index, texts, std::int64_t{value});
  }
  [[nodiscard]] Result<void> bind_one(int index, Texts texts, std::string_view value);
  [[nodiscard]] Result<void> bind_one(int index, Texts texts, const char* value) {
    return bind_one(index, texts, std::string_view(value));
  }
  [[nodiscard]] Result<void> bind_one(int index, Texts texts, const std::string& value) {
    return bind_one(index, texts, std::string_view(value));
  }
  [[nodiscard]] Result<void> bind_one(int index, Texts, StaticText value);  // always referenced
  // Bound as their stored texts (static, so referenced).
  [[nodiscard]] Result<void> bind_one(int index, Texts texts, edge::Side value);
  [[nodiscard]] Result<void> bind_one(int index, Texts texts, gamma::ExtremeKind value);
  template <class T>
  [[nodiscard]] Result<void> bind_one(int index, Texts texts, const std::optional<T>& value) {
    if (!value) return bind_one(index, texts, std::nullopt);
    return bind_one(index, texts, *value);
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  bool* in_use_;           // the cache slot's flag, or null for a one-off statement
  StatementHandle owned_;  // a one-off statement, finalized with this object
};

// One open SQLite connection, closed on destruction, with the statements prepared on it.
class Connection {
 public:
  // Opens (or creates) the database at `path` for reading and writing in multi-thread mode
  // (no per-connection mutex: one thread at a time). With `read_only` an existing file is
  // opened for reading only and nothing is created. The process's first call turns SQLite's
  // memory statistics off (SQLITE_CONFIG_MEMSTATUS) unless SQLite was initialised already.
  [[nodiscard]] static Result<std::unique_ptr<Connection>> open(const std::string& path,
                                                                bool read_only = false);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The statement for `sql`, prepared on its first use and reused afterwards. `sql` is one
  // of the store's fixed texts. While it is in use, a second request gets a fresh one-off
  // statement, so nested use is safe.
  [[nodiscard]] Result<Statement> cached(std::string_view sql);
  // A statement prepared for this use only (schema steps, rarely run texts).
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);
  // Runs one or more statements without parameters.
  [[nodiscard]] Result<void> exec(const char* sql);

  // Whether a transaction is open (the connection is not in autocommit mode).
  bool in_transaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }
  // Rows changed by the latest INSERT, UPDATE or DELETE.
  std::int64_t changes() const { return sqlite3_changes64(db_.get()); }
  std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }
  sqlite3* handle() const { return db_.get(); }

  // A mark of what the database holds: two equal marks of this connection mean nothing in it
  // changed in between, so a query's rows read at the first still hold at the second. It
  // counts the rows this connection wrote, the commits of other connections (PRAGMA
  // data_version) and the rollbacks, which may undo writes counted before a mark.
  struct ContentMark {
    std::int64_t changes = 0;
    std::int64_t data_version = 0;
    std::uint64_t rollbacks = 0;
    bool operator==(const ContentMark&) const = default;
  };
  [[nodiscard]] Result<ContentMark> content_mark();
  // Counts a rollback SQLite does not report (ROLLBACK TO a savepoint).
  void note_rollback() { ++rollbacks_; }

  // Fails with a plain error naming `operation` when a transaction is already open: the
  // operations that open their own transaction never nest inside another one.
  [[nodiscard]] Result<void> require_no_transaction(std::string_view operation) const;

 private:
  explicit Connection(sqlite3* db);

  struct Slot {
    StatementHandle stmt;
    bool in_use = false;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };

  std::unique_ptr<sqlite3, DatabaseDeleter> db_;
  // Declared after db_: the statements are finalized before the connection closes.
  std::unordered_map<std::string, Slot, TextHash, std::equal_to<>> cache_;
  std::uint64_t rollbacks_ = 0;  // counted by SQLite's rollback hook and note_rollback()
};

// A transaction opened by the store itself (BEGIN or BEGIN IMMEDIATE); rolled back on
// destruction unless committed.
class TransactionGuard {
 public:
  // Begins a transaction; `immediate` takes the write lock at once. Inside a transaction
  // already open on `conn` it is a savepoint instead: its commit keeps its writes for the
  // outer transaction, its rollback undoes only them.
  [[nodiscard]] static Result<TransactionGuard> begin(Connection& conn, bool immediate);

  TransactionGuard(TransactionGuard&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)), nested_(other.nested_) {}
  TransactionGuard& operator=(TransactionGuard&&) = delete;
  ~TransactionGuard() { rollback(); }

  [[nodiscard]] Result<void> commit();
  // Rolls back if still open; errors are ignored (the connection may already have
  // rolled back by itself).
  void rollback() noexcept;
  // Gives up ownership without ending the transaction.
  Connection* release() { return std::exchange(conn_, nullptr); }
  // Takes ownership of a transaction (or, with `nested`, a savepoint) released before; a
  // null `conn` owns nothing.
  static TransactionGuard adopt(Connection* conn, bool nested) {
    return TransactionGuard(conn, nested);
  }

 private:
  TransactionGuard(Connection* conn, bool nested) : conn_(conn), nested_(nested) {}
  Connection* conn_;
  bool nested_;
};

}  // namespace korrin::store::detail
