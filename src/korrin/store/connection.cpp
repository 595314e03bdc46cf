/*
 * Wraps a SQLite handle so that the store can run typed statements and transactions, with SQLite
 * failures returned as values. A Connection lends out a Statement, either from its cache or
 * freshly prepared; the caller binds it, steps it and reads columns, and its destructor resets it
 * and frees the cache slot. A cached Statement points into its Connection, so it must be gone
 * before the Connection is. TransactionGuard issues its SQL through the same Connection and
 * becomes a savepoint when a transaction is already open.
 */
#include "korrin/store/connection.h"

#include <fmt/format.h>

#include <limits>
#include <mutex>

namespace korrin::store::detail {
namespace {

// SQLite's memory statistics, which korrin never reads, cost a global mutex around every
// allocation when kept: the threads of a sweep, each on its own ledger, would queue on it.
// They can be turned off only before SQLite initialises, so this runs before the process's
// first connection; if someone else initialised SQLite first, the call is refused
// (SQLITE_MISUSE) and the statistics stay as they are, which changes nothing but speed.
void turn_off_memory_statistics() {
  static std::once_flag once;
  // Threads opening their first connections together wait here until the call has finished, which
  // matters because sqlite3_config is not thread-safe.
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

// Without a handle, only the generic text for the code is available. The handle's message
// describes its latest call, so build the error before making another.
Error sqlite_error(sqlite3* db, int code) {
  return Error::sqlite(code, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code));
}

// ---- Statement ----

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt, bool* in_use, StatementHandle owned)
    : db_(db), stmt_(stmt), in_use_(in_use), owned_(std::move(owned)) {}

// Clearing the source's pointers makes its destructor return early. Otherwise it would reset the
// statement and free the slot while the new owner is still using them.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      in_use_(std::exchange(other.in_use_, nullptr)),
      owned_(std::move(other.owned_)) {}

// Reset ends any read still in progress, but leaves bindings in place, so they are cleared
// separately to drop pointers to borrowed text. The slot is marked free last, once the statement
// is ready for reuse.
Statement::~Statement() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (in_use_ != nullptr) *in_use_ = false;
}

// For calls that report success as SQLITE_OK; step() handles its own codes, since a row or the end
// of the rows is not a failure.
Result<void> Statement::check(int rc) const {
  if (rc == SQLITE_OK) return {};
  return tl::unexpected(sqlite_error(db_, rc));
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return tl::unexpected(sqlite_error(db_, rc));
}

// Runs the statement to its end and discards any rows. Binding alone executes nothing, so a write
// takes effect only through stepping.
Result<void> Statement::finish() {
  while (true) {
    auto more = step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) return {};
  }
}

Result<void> Statement::bind_one(int index, Texts, std::nullopt_t) {
  return check(sqlite3_bind_null(stmt_, index));
}

Result<void> Statement::bind_one(int index, Texts, std::int64_t value) {
  return check(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind_one(int index, Texts, double value) {
  return check(sqlite3_bind_double(stmt_, index, value));
}

Result<void> Statement::bind_one(int index, Texts texts, std::string_view value) {
  // Only run() borrows, and it clears the bindings before its arguments can die.
  const auto lifetime = texts == Texts::Borrow ? SQLITE_STATIC : SQLITE_TRANSIENT;
  // SQLITE_TRANSIENT makes SQLite copy the text, while SQLITE_STATIC keeps the caller's pointer. A
  // view whose data pointer is null binds SQL NULL, not empty text.
  return check(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), lifetime, SQLITE_UTF8));
}

Result<void> Statement::bind_one(int index, Texts, StaticText value) {
  const std::string_view text = value.view();
  return check(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

// The type is checked first because SQLite would otherwise convert silently: NULL would read as 0
// and the text '12' as 12. On a false return the output is untouched.
bool Statement::get(int col, std::int64_t& out) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return false;
  out = sqlite3_column_int64(stmt_, col);
  return true;
}

bool Statement::get(int col, std::uint64_t& out) const {
  std::int64_t value = 0;
  // A negative value is refused, since the cast would turn -1 into 18446744073709551615.
  if (!get(col, value) || value < 0) return false;
  out = static_cast<std::uint64_t>(value);
  return true;
}

bool Statement::get(int col, double& out) const {
  const int type = sqlite3_column_type(stmt_, col);
  if (type == SQLITE_FLOAT) {
    out = sqlite3_column_double(stmt_, col);
    return true;
  }
  // Whole numbers may be stored as integers, so 70 is accepted and read as 70.0.
  if (type == SQLITE_INTEGER) {
    out = static_cast<double>(sqlite3_column_int64(stmt_, col));
    return true;
  }
  return false;
}

bool Statement::get(int col, std::string& out) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return false;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (text == nullptr) return false;  // out of memory converting the value
  // The byte count is asked for after the text conversion, so it describes the converted text, and
  // it preserves any embedded zero bytes.
  out.assign(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  return true;
}

Result<void> Statement::bind_one(int index, Texts, edge::Side value) {
  const std::string_view text = edge::as_str(value);
  return check(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

Result<void> Statement::bind_one(int index, Texts, gamma::ExtremeKind value) {
  const std::string_view text = gamma::as_str(value);
  return check(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

bool Statement::get(int col, edge::Side& out) const {
  std::string_view text;
  if (!get(col, text)) return false;
  // Text that names no side counts as a mismatch and leaves the output unchanged.
  const auto side = edge::parse_side(text);
  if (side) out = *side;
  return side.has_value();
}

bool Statement::get(int col, gamma::ExtremeKind& out) const {
  std::string_view text;
  if (!get(col, text)) return false;
  const auto kind = gamma::parse_kind(text);
  if (kind) out = *kind;
  return kind.has_value();
}

// Unlike the std::string overload this copies nothing: the view dies at the next step or reset, so
// use it or copy it before then.
bool Statement::get(int col, std::string_view& out) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return false;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (text == nullptr) return false;  // out of memory converting the value
  out = std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  return true;
}

// SQLite numbers its types 1 to 5 in the order of this table, and anything else falls back to "?".
// Columns count from 0, so text in the fourth column, bias, reads "column 3 (bias) holds an
// unexpected TEXT value".
Error Statement::mismatch(int col) const {
  static constexpr const char* kTypeNames[] = {"?", "INTEGER", "REAL", "TEXT", "BLOB", "NULL"};
  const int type = sqlite3_column_type(stmt_, col);
  const char* name = sqlite3_column_name(stmt_, col);
  return Error::sqlite(SQLITE_MISMATCH, fmt::format("column {} ({}) holds an unexpected {} value",
                                                    col, name != nullptr ? name : "?",
                                                    kTypeNames[type >= 1 && type <= 5 ? type : 0]));
}

// ---- Connection ----

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path, bool read_only) {
  turn_off_memory_statistics();
  sqlite3* raw = nullptr;
  // Read-only mode does not create a missing file; opening it fails instead. SQLITE_OPEN_NOMUTEX
  // drops SQLite's per-connection lock, so two threads must not use one connection at the same
  // time.
  const int mode = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, mode | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite hands out a handle even when opening fails; it carries the message.
  std::unique_ptr<sqlite3, DatabaseDeleter> db(raw);
  if (rc != SQLITE_OK) return tl::unexpected(sqlite_error(db.get(), rc));
  return std::unique_ptr<Connection>(new Connection(db.release()));
}

// The hook keeps the address of rollbacks_, so the object must stay where it was built.
Connection::Connection(sqlite3* db) : db_(db) {
  // Every rollback of a whole transaction, asked for or forced by an error, passes here.
  sqlite3_rollback_hook(
      db, [](void* rollbacks) { ++*static_cast<std::uint64_t*>(rollbacks); }, &rollbacks_);
}

// Two equal marks from one connection mean no content change was noticed between them. The change
// total covers this connection's own writes, and data_version covers commits by others. The
// rollback count is needed because the total never goes back: if an insert raises it from 5 to 6,
// undoing that insert still leaves 6.
Result<Connection::ContentMark> Connection::content_mark() {
  ContentMark mark;
  mark.changes = sqlite3_total_changes64(db_.get());
  mark.rollbacks = rollbacks_;
  auto st = cached("PRAGMA data_version");
  if (!st) return tl::unexpected(st.error());
  auto row = st->one(mark.data_version);
  if (!row) return tl::unexpected(row.error());
  return mark;
}

Result<Statement> Connection::prepare(std::string_view sql) {
  // The length is passed to SQLite as an int, so a longer text must be refused before the cast.
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return tl::unexpected(Error::sqlite(SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG)));
  }
  sqlite3_stmt* raw = nullptr;
  const int rc =
      sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()), 0, &raw, nullptr);
  StatementHandle stmt(raw);
  if (rc != SQLITE_OK) return tl::unexpected(sqlite_error(db_.get(), rc));
  // Taken before the move, because the order in which arguments are evaluated is unspecified and
  // the handle could already be empty.
  sqlite3_stmt* handle = stmt.get();
  return Statement(db_.get(), handle, nullptr, std::move(stmt));
}

// Keyed by the exact SQL text. SQL that fails to compile is not stored, so the next call tries
// again.
Result<Statement> Connection::cached(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    StatementHandle stmt(raw);
    if (rc != SQLITE_OK) return tl::unexpected(sqlite_error(db_.get(), rc));
    it = cache_.emplace(std::string(sql), Slot{std::move(stmt), false}).first;
  }
  Slot& slot = it->second;
  // A query run inside a loop over the same query gets its own uncached statement; sharing the
  // slot would disturb the outer loop's position.
  if (slot.in_use) return prepare(sql);
  slot.in_use = true;
  return Statement(db_.get(), slot.stmt.get(), &slot.in_use, nullptr);
}

Result<void> Connection::exec(const char* sql) {
  const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return tl::unexpected(sqlite_error(db_.get(), rc));
  return {};
}

// Inside an open transaction, TransactionGuard would quietly become a savepoint, and its commit
// would then still depend on the outer one.
Result<void> Connection::require_no_transaction(std::string_view operation) const {
  if (!in_transaction()) return {};
  return fail(
      ErrorKind::Internal,
      fmt::format("{} opens its own transaction and cannot run inside an open one", operation));
}

// ---- TransactionGuard ----

Result<TransactionGuard> TransactionGuard::begin(Connection& conn, bool immediate) {
  const bool nested = conn.in_transaction();
  // Nested guards share one savepoint name, which works because SQLite resolves it to the most
  // recent match. The immediate flag has no effect when nested; otherwise it takes the write lock
  // now instead of at the first write.
  const char* sql = nested ? "SAVEPOINT korrin_nested" : immediate ? "BEGIN IMMEDIATE" : "BEGIN";
  if (auto r = conn.exec(sql); !r) return tl::unexpected(r.error());
  return TransactionGuard(&conn, nested);
}

Result<void> TransactionGuard::commit() {
  if (conn_ == nullptr) return {};
  // On failure conn_ stays set, so a later rollback() can still undo the work. Once it is cleared,
  // further calls to commit() or rollback() do nothing.
  if (auto r = conn_->exec(nested_ ? "RELEASE korrin_nested" : "COMMIT"); !r) return r;
  conn_ = nullptr;
  return {};
}

void TransactionGuard::rollback() noexcept {
  Connection* conn = std::exchange(conn_, nullptr);
  // Some errors make SQLite roll back the transaction by itself, leaving nothing to undo here.
  if (conn == nullptr || !conn->in_transaction()) return;
  if (nested_) {
    // SQLite's rollback hook does not fire for savepoints, so this one is counted by hand to keep
    // content_mark() accurate. ROLLBACK TO undoes the changes but leaves the savepoint open, hence
    // the RELEASE after it.
    conn->note_rollback();
    (void)conn->exec("ROLLBACK TO korrin_nested");
    (void)conn->exec("RELEASE korrin_nested");
  } else {
    (void)conn->exec("ROLLBACK");
  }
}

}  // namespace korrin::store::detail
