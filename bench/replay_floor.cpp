// The floor of `korrin replay` over a period: the work no replay of it can do without, timed
// part by part, to be read beside the replay's own time (scripts/bench_replay_floor.sh).
//
//   replay_floor PERIOD LEDGER SCRATCH
//
// read    every line of PERIOD/timeline.jsonl, and every data file its lines name, each file
//         once (names are relative to PERIOD, as the period format writes them);
// parse   each of those lines and files with korrin::parse_json, the nlohmann DOM reader the
//         replay reads them with (building the value and freeing it);
// insert  every row of every table of LEDGER, the ledger that replay wrote (loaded into memory
//         first, untimed), into SCRATCH, an empty ledger of korrin's schema (Store::open, then
//         emptied) with the store's settings (WAL, the busy timeout): one prepared INSERT per
//         table, one transaction (BEGIN IMMEDIATE) per UTC day of the rows' time, and the
//         closing of the file (its WAL checkpoint), as a replay ends with it.
// A row's time is its table's "ts" column, or else the first column named "..._ts"; the rows of
// a table with neither, or whose time is no timestamp (NULL), go in one last transaction after
// the days'. Tables are written in the ledger's order within a day, rows in their rowid order.
//
// PERIOD is a period folder of one plain timeline.jsonl (scripts/gen_month_period.py writes
// one); a recording's day folders and compressed timelines are not read.
//
// Left out is what a replay does on top: deciding, and writing the rows it later updates or
// deletes (the ledger holds their last state only). The floor is a lower bound.

#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "bench_support.h"
#include "korrin/json_text.h"
#include "korrin/store.h"
#include "record/recorder.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using korrin::bench::exec;
using korrin::bench::must;

// The time spent between start() and stop(), summed over every call.
class Stopwatch {
 public:
  void start() { began_ = Clock::now(); }
  void stop() { total_ += Clock::now() - began_; }
  double seconds() const { return std::chrono::duration<double>(total_).count(); }

 private:
  Clock::time_point began_;
  Clock::duration total_{};
};

// ---- Reading and parsing the period ----

struct PeriodCounts {
  std::size_t lines = 0, files = 0, not_json = 0;
  std::uint64_t bytes = 0;
};

// The "file" a timeline line names; none when it names none. Fails on a line that is not JSON.
std::optional<std::string> parse_line(const std::string& line, std::size_t number) {
  auto value = korrin::parse_json(line, "timeline line");
  if (!value) throw std::runtime_error(fmt::format("line {}: {}", number, value.error().message));
  const auto file = value->find("file");
  if (file == value->end() || !file->is_string()) return std::nullopt;
  return file->get<std::string>();
}

PeriodCounts read_and_parse(const fs::path& period, Stopwatch& read, Stopwatch& parse) {
  const fs::path timeline = period / "timeline.jsonl";
  std::ifstream in(timeline, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + timeline.string());
  PeriodCounts counts;
  std::unordered_set<std::string> seen;
  std::string line;
  for (std::size_t number = 1;; ++number) {
    read.start();
    const bool got = static_cast<bool>(std::getline(in, line));
    read.stop();
    if (!got) break;
    if (line.empty()) continue;
    ++counts.lines;
    counts.bytes += line.size() + 1;
    parse.start();
    const auto name = parse_line(line, number);
    parse.stop();
    if (!name || !seen.insert(*name).second) continue;

    read.start();
    auto text = korrin::driver::read_data_file(period / *name);
    read.stop();
    if (!text) throw std::runtime_error(*name + ": " + text.error().message);
    parse.start();
    // A recording keeps a body as the source sent it, which may not be JSON: counted, not fatal.
    const bool json = korrin::parse_json(*text, "data file").has_value();
    parse.stop();
    ++counts.files;
    counts.bytes += text->size();
    if (!json) ++counts.not_json;
  }
  if (in.bad()) throw std::runtime_error("cannot read " + timeline.string());
  return counts;
}

// ---- The replay's rows ----

struct Blob {
  std::string bytes;
};
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

struct Table {
  std::string name;
  std::vector<std::string> columns;
  std::optional<std::size_t> time_column;
  std::vector<std::vector<Value>> rows;
};

// `name` as an SQL identifier.
std::string identifier(const std::string& name) {
  std::string out = "\"";
  for (const char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// The first column of every row of `sql`, as text.
std::vector<std::string> texts(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(db));
  std::vector<std::string> out;
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW)
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
  return out;
}

// The ledger's tables in the order they were made; SQLite's own are left out.
std::vector<std::string> table_names(sqlite3* db) {
  return texts(db,
               "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE "
               "'sqlite\\_%' ESCAPE '\\' ORDER BY rowid");
}

std::optional<std::size_t> time_column(const std::vector<std::string>& columns) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == "ts") return i;
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].ends_with("_ts")) return i;
  }
  return std::nullopt;
}

// Every table of the ledger at `path` with all its rows.
std::vector<Table> load_ledger(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    const std::string why = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw std::runtime_error(path + ": " + why);
  }
  std::vector<Table> tables;
  for (auto& name : table_names(db)) tables.push_back(Table{std::move(name), {}, {}, {}});
  for (Table& table : tables) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, ("SELECT * FROM " + identifier(table.name)).c_str(), -1, &st,
                           nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db));
    const int n = sqlite3_column_count(st);
    for (int c = 0; c < n; ++c) table.columns.emplace_back(sqlite3_column_name(st, c));
    table.time_column = time_column(table.columns);
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<Value>& row = table.rows.emplace_back();
      for (int c = 0; c < n; ++c) {
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(st, c));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(st, c));
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_INTEGER:
            row.emplace_back(std::int64_t{sqlite3_column_int64(st, c)});
            break;
          case SQLITE_FLOAT:
            row.emplace_back(sqlite3_column_double(st, c));
            break;
          case SQLITE_TEXT:
            row.emplace_back(std::string(bytes, size));
            break;
          case SQLITE_BLOB:
            row.emplace_back(Blob{std::string(bytes, size)});
            break;
          default:
            row.emplace_back(std::monostate{});
        }
      }
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) throw std::runtime_error(table.name + ": " + sqlite3_errmsg(db));
  }
  sqlite3_close(db);
  return tables;
}

// The rows of each table (indexes into its rows) that fall on each UTC day, by days since the
// epoch; kNoDay, the last key, holds the rows without a time.
constexpr std::int64_t kNoDay = std::numeric_limits<std::int64_t>::max();
using Days = std::map<std::int64_t, std::vector<std::vector<std::size_t>>>;

Days by_day(const std::vector<Table>& tables) {
  Days days;
  for (std::size_t t = 0; t < tables.size(); ++t) {
    const Table& table = tables[t];
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
      std::int64_t day = kNoDay;
      if (table.time_column) {
        const auto* text = std::get_if<std::string>(&table.rows[r][*table.time_column]);
        const auto at = text ? korrin::store::parse_timestamp(*text) : std::nullopt;
        if (at) day = std::chrono::floor<std::chrono::days>(*at).time_since_epoch().count();
      }
      auto& group = days[day];
      group.resize(tables.size());
      group[t].push_back(r);
    }
  }
  return days;
}

// ---- Inserting them ----

void bind(sqlite3_stmt* st, int i, const Value& value) {
  if (const auto* n = std::get_if<std::int64_t>(&value)) {
    sqlite3_bind_int64(st, i, *n);
  } else if (const auto* x = std::get_if<double>(&value)) {
    sqlite3_bind_double(st, i, *x);
  } else if (const auto* text = std::get_if<std::string>(&value)) {
    sqlite3_bind_text64(st, i, text->data(), text->size(), SQLITE_STATIC, SQLITE_UTF8);
  } else if (const auto* blob = std::get_if<Blob>(&value)) {
    sqlite3_bind_blob64(st, i, blob->bytes.data(), blob->bytes.size(), SQLITE_STATIC);
  } else {
    sqlite3_bind_null(st, i);
  }
}

std::string insert_sql(const Table& table) {
  std::string columns, values;
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    columns += (c ? ", " : "") + identifier(table.columns[c]);
    values += fmt::format("{}?{}", c ? ", " : "", c + 1);
  }
  return fmt::format("INSERT INTO {} ({}) VALUES ({})", identifier(table.name), columns, values);
}

sqlite3* open_scratch(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    const std::string why = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw std::runtime_error(path + ": " + why);
  }
  return db;
}

// A fresh, empty ledger at `path` with the store's settings, its WAL checkpointed away.
sqlite3* empty_ledger(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
  must(korrin::store::Store::open(path));  // the schema, and the start markers
  sqlite3* db = open_scratch(path);
  sqlite3_busy_timeout(db, 5000);
  exec(db, "PRAGMA journal_mode=WAL");
  for (const auto& table : table_names(db)) exec(db, ("DELETE FROM " + identifier(table)).c_str());
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  return db;
}

// Writes the rows into `db` a day per transaction and closes it; returns the transactions.
std::size_t insert_rows(sqlite3* db, const std::vector<Table>& tables, const Days& days) {
  std::vector<sqlite3_stmt*> inserts;
  for (const Table& table : tables) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db, insert_sql(table).c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st,
                           nullptr) != SQLITE_OK)
      throw std::runtime_error(table.name + ": " + sqlite3_errmsg(db));
    inserts.push_back(st);
  }
  for (const auto& [day, group] : days) {
    exec(db, "BEGIN IMMEDIATE");
    for (std::size_t t = 0; t < tables.size(); ++t) {
      for (const std::size_t r : group[t]) {
        const auto& row = tables[t].rows[r];
        for (std::size_t c = 0; c < row.size(); ++c)
          bind(inserts[t], static_cast<int>(c + 1), row[c]);
        if (sqlite3_step(inserts[t]) != SQLITE_DONE)
          throw std::runtime_error(tables[t].name + ": " + sqlite3_errmsg(db));
        sqlite3_reset(inserts[t]);
      }
    }
    exec(db, "COMMIT");
  }
  for (sqlite3_stmt* st : inserts) sqlite3_finalize(st);
  if (sqlite3_close(db) != SQLITE_OK) throw std::runtime_error("cannot close the scratch ledger");
  return days.size();
}

// Fails unless every table of the ledger at `path` holds as many rows as it was given.
void check_counts(const std::string& path, const std::vector<Table>& tables) {
  sqlite3* db = open_scratch(path);
  for (const Table& table : tables) {
    const auto rows = texts(db, "SELECT count(*) FROM " + identifier(table.name));
    if (rows.size() != 1 || rows[0] != std::to_string(table.rows.size()))
      throw std::runtime_error(fmt::format("{} holds {} rows, not {}", table.name,
                                           rows.empty() ? "no" : rows[0], table.rows.size()));
  }
  sqlite3_close(db);
}

double seconds_since(Clock::time_point began) {
  return std::chrono::duration<double>(Clock::now() - began).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr,
                 "usage: %s PERIOD LEDGER SCRATCH (see the head of bench/replay_floor.cpp)\n",
                 argv[0]);
    return 2;
  }
  try {
    const fs::path period = argv[1];
    const std::string ledger = argv[2], scratch = argv[3];
    // The scratch ledger first: the store sets SQLite up before the process's first connection.
    sqlite3* db = empty_ledger(scratch);

    Stopwatch read, parse;
    const PeriodCounts counts = read_and_parse(period, read, parse);

    const std::vector<Table> tables = load_ledger(ledger);
    const Days days = by_day(tables);
    std::size_t rows = 0;
    for (const Table& table : tables) rows += table.rows.size();
    const auto began = Clock::now();
    const std::size_t transactions = insert_rows(db, tables, days);
    const double insert = seconds_since(began);
    check_counts(scratch, tables);

    std::printf("read    %8.3f s  (%zu timeline lines, %zu data files, %.1f MB)\n", read.seconds(),
                counts.lines, counts.files, static_cast<double>(counts.bytes) / 1e6);
    std::printf("parse   %8.3f s  (%zu data files not JSON)\n", parse.seconds(), counts.not_json);
    std::printf("insert  %8.3f s  (%zu rows of %zu tables, %zu transactions)\n", insert, rows,
                tables.size(), transactions);
    std::printf("sum     %8.3f s\n", read.seconds() + parse.seconds() + insert);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "replay_floor: %s\n", e.what());
    return 1;
  }
}
