/*
 * Gives a store test a fresh database file in a temporary directory, opened twice: through the
 * Store under test and through a raw SQLite connection that checks it independently. The raw
 * connection returns values as text, and the schema functions build on that to turn tables and
 * indexes into sorted lines that can be compared. The fixture also makes orders and snapshots with
 * fixed values, so a test sets just the fields it cares about.
 */
#include "store_fixture.h"

#include <date/date.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <map>

namespace korrin::store::testing {

TempDir::TempDir() {
  // mkdtemp writes the unique name over the X's, so it needs this writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "korrin-store-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

RawDb::RawDb(const std::string& path) {
  // SQLite normally hands back a handle even when the open fails; it carries the error text and
  // still has to be closed.
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
  }
  // Waits up to five seconds for a lock held by another connection, such as the store's, before
  // giving up with SQLITE_BUSY.
  sqlite3_busy_timeout(db_, 5000);
}

RawDb::~RawDb() { sqlite3_close(db_); }

void RawDb::exec(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    ADD_FAILURE() << "exec failed: " << (message ? message : "?") << "\n" << sql;
  }
  sqlite3_free(message);
}

// Values come back as text and SQL NULL as "NULL", so a stored text NULL looks the same. A failed
// query records a test failure and returns the rows read so far.
std::vector<std::vector<std::string>> RawDb::rows(const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "prepare failed: " << sqlite3_errmsg(db_) << "\n" << sql;
    return out;
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int col = 0; col < sqlite3_column_count(stmt); ++col) {
      // sqlite3_column_text returns a null pointer for NULL, from which no std::string can be
      // built.
      if (sqlite3_column_type(stmt, col) == SQLITE_NULL) {
        row.emplace_back("NULL");
      } else {
        row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, col)));
      }
    }
    out.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) ADD_FAILURE() << "step failed: " << sqlite3_errmsg(db_) << "\n" << sql;
  sqlite3_finalize(stmt);
  return out;
}

std::string RawDb::text(const std::string& sql) {
  const auto all = rows(sql);
  return all.empty() || all[0].empty() ? "" : all[0][0];
}

// A query that gives no row or NULL makes stoll throw, as it does stod in real().
std::int64_t RawDb::integer(const std::string& sql) { return std::stoll(text(sql)); }
double RawDb::real(const std::string& sql) { return std::stod(text(sql)); }

std::string declaration(RawDb& db, const std::string& table, bool sorted) {
  std::map<std::string, std::string> references;  // column -> "t(c)"
  for (const auto& fk : db.rows("PRAGMA foreign_key_list(" + table + ")")) {
    // id, seq, table, from, to, ...
    references[fk[3]] = fk[2] + "(" + fk[4] + ")";
  }
  const auto info = db.rows("PRAGMA table_info(" + table + ")");
  int key_columns = 0;
  // pk is 0 outside the primary key and otherwise the column's place in it, from 1.
  for (const auto& c : info) key_columns += c[5] != "0";
  std::vector<std::string> columns;
  std::vector<std::pair<int, std::string>> primary_key;
  for (const auto& c : info) {
    // cid, name, type, notnull, dflt_value, pk
    std::string column = c[1] + " " + c[2];
    if (c[5] != "0") {
      if (key_columns == 1) column += " PRIMARY KEY";
      primary_key.emplace_back(std::stoi(c[5]), c[1]);
    }
    if (c[3] == "1") column += " NOT NULL";
    if (c[4] != "NULL") column += " DEFAULT " + c[4];
    if (auto it = references.find(c[1]); it != references.end())
      column += " REFERENCES " + it->second;
    columns.push_back(column);
  }
  if (sorted) std::sort(columns.begin(), columns.end());
  std::string out;
  for (const auto& column : columns) out += (out.empty() ? "" : ", ") + column;
  if (key_columns > 1) {
    // With PRIMARY KEY (b, a) over columns a, b the pairs are (2, a) and (1, b); sorting restores
    // b, a.
    std::sort(primary_key.begin(), primary_key.end());
    std::string keys;
    for (const auto& [seq, name] : primary_key) keys += (keys.empty() ? "" : ", ") + name;
    out += ", PRIMARY KEY (" + keys + ")";
  }
  std::vector<std::string> uniques;
  // Origin "u" marks a UNIQUE constraint. Indexes from CREATE INDEX are left to named_indexes(),
  // and the primary key is written above.
  for (const auto& index : db.rows("PRAGMA index_list(" + table + ")")) {
    // seq, name, unique, origin, partial
    if (index[3] != "u") continue;
    std::string keys;
    for (const auto& k : db.rows("PRAGMA index_info(" + index[1] + ")")) {
      keys += (keys.empty() ? "" : ", ") + k[2];
    }
    uniques.push_back("UNIQUE(" + keys + ")");
  }
  std::sort(uniques.begin(), uniques.end());
  for (const auto& unique : uniques) out += ", " + unique;
  return out;
}

// The sql column is NULL for indexes SQLite makes itself for constraints, so those of CREATE INDEX
// remain. An entry may read "ix ON t(a, b DESC) UNIQUE".
std::vector<std::string> named_indexes(RawDb& db) {
  std::vector<std::string> out;
  for (const auto& index : db.rows(
           "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL")) {
    std::string keys;
    // index_xinfo gives the sort direction, which index_info lacks, but also lists columns SQLite
    // appends to the index; key is 0 for those.
    for (const auto& k : db.rows("PRAGMA index_xinfo(" + index[0] + ")")) {
      // seqno, cid, name, desc, coll, key
      if (k[5] != "1") continue;
      keys += (keys.empty() ? "" : ", ") + k[2] + (k[3] == "1" ? " DESC" : "");
    }
    const bool unique = db.text("SELECT \"unique\" FROM pragma_index_list('" + index[1] +
                                "') WHERE name = '" + index[0] + "'") == "1";
    out.push_back(index[0] + " ON " + index[1] + "(" + keys + ")" + (unique ? " UNIQUE" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Tables, columns and indexes are sorted, so the order in which a database created them does not
// show in the result.
Format describe(RawDb& db) {
  Format format;
  for (const auto& row :
       db.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    format.tables.push_back(row[0]);
    format.declarations.push_back(row[0] + ": " + declaration(db, row[0], /*sorted=*/true));
  }
  format.indexes = named_indexes(db);
  return format;
}

// GoogleTest calls this to print a Format. The table names are not printed apart, as each
// declaration starts with its own.
void PrintTo(const Format& format, std::ostream* out) {
  for (const auto& line : format.declarations) *out << "\n  " << line;
  for (const auto& line : format.indexes) *out << "\n  " << line;
}

const clock::WallTime StoreTest::kStart =
    clock::WallTime(date::sys_days(date::year{2026} / 7 / 1)) + std::chrono::hours(12);

// Members are initialised in the order of their declaration, which has to keep dir before path,
// and path before store and db.
StoreTest::StoreTest()
    : path(dir.file("ledger.db")),
      clock(kStart),
      scoped_clock(clock),
      store(must(Store::open(path), "Store::open")),
      db(path) {}

// The amounts agree: 20 shares at 0.5 cost 10, and with no fee net_edge equals edge. The target
// date lies before kStart.
NewOrder StoreTest::order(const std::string& event, const std::string& market, edge::Side side) {
  NewOrder o;
  o.event_slug = event;
  o.market_id = market;
  o.city = "Test";
  o.kind = gamma::ExtremeKind::Highest;
  o.target_date = "2000-01-01";
  o.bucket = "20°C";
  o.side = side;
  o.price = 0.5;
  o.shares = 20.0;
  o.usd = 10.0;
  o.model_prob = 0.5;
  o.edge = 0.15;
  o.net_edge = 0.15;
  o.fee_rate = 0.0;
  o.fee_exponent = 1;
  o.entry_fee = 0.0;
  return o;
}

// The same amounts as in order(), but the target date lies long after kStart.
NewShadowOrder StoreTest::shadow_order(const std::string& event, const std::string& market,
                                       edge::Side side) {
  NewShadowOrder o;
  o.event_slug = event;
  o.market_id = market;
  o.city = "Test";
  o.kind = gamma::ExtremeKind::Highest;
  o.target_date = "2099-01-01";
  o.bucket = "20C";
  o.side = side;
  o.price = 0.5;
  o.shares = 20.0;
  o.usd = 10.0;
  o.model_prob = 0.5;
  o.edge = 0.15;
  o.net_edge = 0.15;
  o.fee_rate = 0.0;
  o.fee_exponent = 1;
  o.entry_fee = 0.0;
  return o;
}

// The market id follows from the bucket, so "20C" gives "market-20C", and snapshots of different
// buckets belong to different markets.
Snapshot StoreTest::snapshot(const std::string& event, const std::string& bucket,
                             std::optional<double> reference_bid,
                             std::optional<double> reference_ask) {
  Snapshot s;
  s.event_slug = event;
  s.city = "Test";
  s.kind = gamma::ExtremeKind::Highest;
  s.target_date = "2099-01-01";
  s.bucket = bucket;
  s.market_id = "market-" + bucket;
  s.reference_bid = reference_bid;
  s.reference_ask = reference_ask;
  s.model_prob = 0.2;
  return s;
}

}  // namespace korrin::store::testing
