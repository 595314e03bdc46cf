// The maker simulation ledger on a ledger of one million snapshots and 20,000 maker orders,
// 1,000 of them open, generated once per run into a temporary file:
// - maker_candidates with a 20-minute window against the window query alone (the same
//   statement without the exclusion of pairs that hold an open order of the policy), and
//   against that exclusion written as a correlated NOT EXISTS in the one statement;
// - apply_maker_trade on a token with 200 open orders, each call updating all 200, against
//   the same SELECT and UPDATEs on a bare sqlite3 connection; both commit every update on
//   its own (no enclosing transaction), and once more inside one write scope of the caller.
// The query plans of the statements are printed before the run.

#include <benchmark/benchmark.h>
#include <date/date.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "korrin/clock.h"
#include "korrin/store.h"
#include "korrin/store/maker_sql.h"

namespace {

namespace sql = korrin::store::detail::maker_sql;
using korrin::clock::WallTime;
using korrin::store::format_timestamp;
using korrin::store::Store;
using std::chrono::minutes;

// The "now" of every benchmark: 2026-07-01T12:00:00Z.
const WallTime kNow = WallTime(date::sys_days(date::year{2026} / 7 / 1)) + std::chrono::hours(12);

constexpr int kMarkets = 5'000;  // snapshots per scan
constexpr int kScans = 200;      // one every 5 minutes: 1,000,000 snapshots over 1,000 minutes
constexpr int kSignalEvery = 5;  // one market in five carries a signal: 1,000 pairs
constexpr int kClosedOrders = 19'000;
constexpr int kHotOrders = 200;            // open orders of the token of the trade benchmark
constexpr int kOpenCandidateOrders = 800;  // the other open orders, on pairs in the window
constexpr const char* kHotToken = "token-hot";

// One candidate exclusion in the statement itself: the formulation to beat.
constexpr const char* kCandidatesNotExists =
    "SELECT s.id, s.event_slug, s.market_id, s.signal_side, s.signal_usd "
    "FROM (SELECT MAX(id) AS id FROM snapshots "
    "WHERE ts >= ?1 AND market_id IS NOT NULL AND signal_side IS NOT NULL "
    "GROUP BY market_id, signal_side) AS latest "
    "JOIN snapshots AS s ON s.id = latest.id "
    "WHERE NOT EXISTS (SELECT 1 FROM maker_sim_orders o WHERE o.status = 'open' "
    "AND o.policy = ?2 AND o.market_id = s.market_id AND o.side = s.signal_side)";

[[noreturn]] void die(sqlite3* db, const char* what) {
  throw std::runtime_error(fmt::format("{}: {}", what, sqlite3_errmsg(db)));
}

void exec(sqlite3* db, const char* text) {
  if (sqlite3_exec(db, text, nullptr, nullptr, nullptr) != SQLITE_OK) die(db, text);
}

sqlite3_stmt* prepare(sqlite3* db, const char* text) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db, text, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
    die(db, text);
  }
  return st;
}

void bind_text(sqlite3_stmt* st, int i, const std::string& v) {
  sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

std::string ts(WallTime at) { return format_timestamp(at); }

std::string market_id(int m) { return std::to_string(500'000 + m); }
const char* side_of(int m) { return (m / kSignalEvery) % 2 == 0 ? "YES" : "NO"; }
std::int64_t snapshot_id(int scan, int m) { return std::int64_t{scan} * kMarkets + m + 1; }
WallTime scan_time(int scan) {
  // The last four scans fall in the 20-minute window.
  return kNow - minutes(5 * (kScans - scan)) + std::chrono::seconds(150);
}

void insert_snapshots(sqlite3* db) {
  sqlite3_stmt* st = prepare(db,
                             "INSERT INTO snapshots (id, ts, event_slug, city, kind, target_date, "
                             "bucket, market_id, best_bid, best_ask, model_prob, edge, "
                             "signal_side, signal_price, signal_usd) VALUES "
                             "(?1, ?2, ?3, 'London', 'highest', '2026-07-02', ?4, ?5, 0.40, "
                             "0.44, 0.5, ?6, ?7, ?8, ?9)");
  struct Market {
    std::string slug, bucket, id;
  };
  std::vector<Market> markets;
  for (int m = 0; m < kMarkets; ++m) {
    markets.push_back({fmt::format("highest-temperature-in-city-{}-on-july-2-2026", m / 11),
                       fmt::format("{}°C", m % 11 + 15), market_id(m)});
  }
  for (int scan = 0; scan < kScans; ++scan) {
    const WallTime scanned = scan_time(scan);
    for (int m = 0; m < kMarkets; ++m) {
      const bool signal = m % kSignalEvery == 0;
      const std::string at = ts(scanned + std::chrono::milliseconds(m));  // a scan takes 5 s
      sqlite3_bind_int64(st, 1, snapshot_id(scan, m));
      sqlite3_bind_text(st, 2, at.data(), static_cast<int>(at.size()), SQLITE_STATIC);
      const Market& market = markets[static_cast<std::size_t>(m)];
      for (int i = 0; i < 3; ++i) {
        const std::string& text = i == 0 ? market.slug : i == 1 ? market.bucket : market.id;
        sqlite3_bind_text(st, 3 + i, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
      }
      sqlite3_bind_double(st, 6, signal ? 0.12 : 0.01);
      if (signal) {
        sqlite3_bind_text(st, 7, side_of(m), -1, SQLITE_STATIC);
        sqlite3_bind_double(st, 8, 0.56);
        sqlite3_bind_double(st, 9, 5.0);
      } else {
        for (int i = 7; i <= 9; ++i) sqlite3_bind_null(st, i);
      }
      if (sqlite3_step(st) != SQLITE_DONE) die(db, "insert snapshot");
      sqlite3_reset(st);
    }
  }
  sqlite3_finalize(st);
}

void insert_orders(sqlite3* db) {
  sqlite3_stmt* st = prepare(
      db,
      "INSERT INTO maker_sim_orders (source_snapshot_id, created_ts, expires_ts, event_slug, "
      "market_id, token_id, side, price, shares, queue_ahead, status, policy) VALUES "
      "(?1, ?2, ?3, 'highest-temperature-in-city-0-on-july-2-2026', ?4, ?5, ?6, ?7, 10, ?8, ?9, "
      "?10)");
  const auto order = [&](std::int64_t snapshot, WallTime created, const std::string& market,
                         const std::string& token, const char* side, double price, double queue,
                         const char* status, const char* policy) {
    sqlite3_bind_int64(st, 1, snapshot);
    bind_text(st, 2, ts(created));
    bind_text(st, 3, ts(created + minutes(30)));
    bind_text(st, 4, market);
    bind_text(st, 5, token);
    sqlite3_bind_text(st, 6, side, -1, SQLITE_STATIC);
    sqlite3_bind_double(st, 7, price);
    sqlite3_bind_double(st, 8, queue);
    sqlite3_bind_text(st, 9, status, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 10, policy, -1, SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) die(db, "insert order");
    sqlite3_reset(st);
  };
  // Closed orders of older scans, spread over the signalled markets.
  for (int k = 0; k < kClosedOrders; ++k) {
    const int scan = k % (kScans - 10);
    const int m = ((k / (kScans - 10)) % (kMarkets / kSignalEvery)) * kSignalEvery;
    order(snapshot_id(scan, m), scan_time(scan), market_id(m), "token-" + market_id(m), side_of(m),
          0.40, 20.0, k % 3 == 0 ? "filled" : "expired", k % 2 == 0 ? "join" : "improve");
  }
  // Open orders on 400 pairs of each policy, placed from the window's latest scan.
  for (int i = 0; i < kOpenCandidateOrders; ++i) {
    const int pair = i / 2 + (i % 2) * (kOpenCandidateOrders / 2);  // join and improve apart
    const int m = pair * kSignalEvery;
    order(snapshot_id(kScans - 1, m), kNow - minutes(3), market_id(m), "token-" + market_id(m),
          side_of(m), 0.40, 20.0, "open", i % 2 == 0 ? "join" : "improve");
  }
  // The token of the trade benchmark: prices 0.45 to 0.50; a sale at 0.45 prints at the bid
  // of a sixth of them (behind a queue it never clears) and through the others.
  for (int k = 0; k < kHotOrders; ++k) {
    order(snapshot_id(kScans - 5, k), kNow - minutes(3), "hot-market", kHotToken, "YES",
          0.45 + (k % 6) * 0.01, 1e12, "open", "join");
  }
  sqlite3_finalize(st);
}

void print_plan(sqlite3* db, const char* name, const char* text) {
  sqlite3_stmt* st = prepare(db, (std::string("EXPLAIN QUERY PLAN ") + text).c_str());
  std::fprintf(stderr, "-- %s\n   %s\n", name, text);
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::fprintf(stderr, "   %d %d %s\n", sqlite3_column_int(st, 0), sqlite3_column_int(st, 1),
                 reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
  }
  sqlite3_finalize(st);
}

// The generated ledger: created on first use, removed at exit.
class Ledger {
 public:
  Ledger() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korrin-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    path_ = (dir_ / "ledger.db").string();
    {
      auto store = Store::open(path_);  // the current file format
      if (!store) throw std::runtime_error(store.error().message);
    }
    const auto started = std::chrono::steady_clock::now();
    const std::clock_t cpu_started = std::clock();
    sqlite3* db = nullptr;
    if (sqlite3_open(path_.c_str(), &db) != SQLITE_OK) die(db, "open");
    // The load goes straight into the file, unsynced, with a cache that holds all of it;
    // the ledger is switched back to write-ahead logging afterwards, as the store runs it.
    exec(db, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA cache_size = -524288");
    // The snapshot indexes are built by sorting once the rows are in: Store::open below creates
    // them again exactly as the file format declares them.
    exec(db, "DROP INDEX idx_snapshots_maker; DROP INDEX idx_snapshots_latest_quote");
    exec(db, "BEGIN");
    insert_snapshots(db);
    insert_orders(db);
    exec(db, "COMMIT");
    exec(db, "PRAGMA journal_mode = WAL");
    sqlite3_close(db);
    {
      auto store = Store::open(path_);
      if (!store) throw std::runtime_error(store.error().message);
    }
    if (sqlite3_open(path_.c_str(), &db) != SQLITE_OK) die(db, "open");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double cpu_seconds = static_cast<double>(std::clock() - cpu_started) / CLOCKS_PER_SEC;
    std::fprintf(stderr, "generated %d snapshots and %d maker orders in %.1f s (%.1f s of CPU)\n",
                 kMarkets * kScans, kClosedOrders + kOpenCandidateOrders + kHotOrders, seconds,
                 cpu_seconds);
    print_plan(db, "window (maker_candidates, first statement)", sql::kLatestSignalled);
    print_plan(db, "open pairs of the policy (maker_candidates, second statement)",
               sql::kOpenPairs);
    print_plan(db, "rejected: correlated NOT EXISTS", kCandidatesNotExists);
    print_plan(db, "open orders of a token (apply_maker_trade)", sql::kOpenOrdersOfToken);
    print_plan(db, "fill (apply_maker_trade)", sql::kFill);
    print_plan(db, "partial fill (apply_maker_trade)", sql::kPartialFill);
    print_plan(db, "expiry (expire_maker_orders)", sql::kExpire);
    print_plan(db, "counts (maker_summary)", sql::kCountByStatus);
    sqlite3_close(db);
  }
  ~Ledger() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::string path_;
};

const Ledger& ledger() {
  static const Ledger instance;
  return instance;
}

Store open_store() {
  auto store = Store::open(ledger().path());
  if (!store) throw std::runtime_error(store.error().message);
  return std::move(*store);
}

// A bare connection as the Store opens it: WAL, busy timeout.
sqlite3* open_bare() {
  sqlite3* db = nullptr;
  if (sqlite3_open(ledger().path().c_str(), &db) != SQLITE_OK) die(db, "open");
  sqlite3_busy_timeout(db, 5000);
  exec(db, "PRAGMA journal_mode=WAL");
  return db;
}

void BM_MakerCandidates(benchmark::State& state) {
  Store store = open_store();
  korrin::clock::ManualClock clock(kNow);
  korrin::clock::ScopedClock scoped(clock);
  std::size_t rows = 0;
  for (auto _ : state) {
    auto candidates = store.maker_candidates(20, "join");
    if (!candidates) {
      state.SkipWithError(candidates.error().message.c_str());
      return;
    }
    rows = candidates->size();
    benchmark::DoNotOptimize(candidates);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_MakerCandidates)->Unit(benchmark::kMillisecond);

// The floor: the window statement alone on a bare connection, every column of every row read.
void BM_WindowQueryAlone(benchmark::State& state) {
  sqlite3* db = open_bare();
  sqlite3_stmt* st = prepare(db, sql::kLatestSignalled);
  const std::string cutoff = format_timestamp(kNow - minutes(20));
  std::size_t rows = 0;
  for (auto _ : state) {
    bind_text(st, 1, cutoff);
    rows = 0;
    std::size_t bytes = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      ++rows;
      bytes += static_cast<std::size_t>(sqlite3_column_int64(st, 0));
      for (int col = 1; col <= 3; ++col) {
        benchmark::DoNotOptimize(sqlite3_column_text(st, col));
        bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, col));
      }
      benchmark::DoNotOptimize(sqlite3_column_double(st, 4));
    }
    sqlite3_reset(st);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["rows"] = static_cast<double>(rows);
  sqlite3_finalize(st);
  sqlite3_close(db);
}
BENCHMARK(BM_WindowQueryAlone)->Unit(benchmark::kMillisecond);

// The exclusion inside the statement, once per grouped candidate.
void BM_CandidatesCorrelatedNotExists(benchmark::State& state) {
  sqlite3* db = open_bare();
  sqlite3_stmt* st = prepare(db, kCandidatesNotExists);
  const std::string cutoff = format_timestamp(kNow - minutes(20));
  std::size_t rows = 0;
  for (auto _ : state) {
    bind_text(st, 1, cutoff);
    sqlite3_bind_text(st, 2, "join", -1, SQLITE_STATIC);
    rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) ++rows;
    sqlite3_reset(st);
  }
  state.counters["rows"] = static_cast<double>(rows);
  sqlite3_finalize(st);
  sqlite3_close(db);
}
BENCHMARK(BM_CandidatesCorrelatedNotExists)->Unit(benchmark::kMillisecond)->Iterations(5);

// A sale at 0.45 of a tiny size: every one of the 200 orders is updated, none ever fills.
constexpr double kTradePrice = 0.45;
constexpr double kTradeSize = 1e-9;

void BM_ApplyMakerTrade(benchmark::State& state) {
  Store store = open_store();
  korrin::clock::ManualClock clock(kNow);
  korrin::clock::ScopedClock scoped(clock);
  const bool write_scope = state.range(0) != 0;
  for (auto _ : state) {
    std::optional<Store::Transaction> scope;
    if (write_scope) {
      auto begun = store.begin();
      if (!begun) {
        state.SkipWithError(begun.error().message.c_str());
        return;
      }
      scope.emplace(std::move(*begun));
    }
    auto filled = store.apply_maker_trade({kHotToken, kTradePrice, kTradeSize, "SELL", "t"});
    if (!filled || *filled != 0) {
      state.SkipWithError("unexpected trade result");
      return;
    }
    if (scope && !scope->commit()) {
      state.SkipWithError("commit failed");
      return;
    }
  }
  state.counters["orders"] = kHotOrders;
}
BENCHMARK(BM_ApplyMakerTrade)
    ->ArgName("write_scope")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

// The floor: the same read and the same 200 updates on a bare connection, statements
// prepared once, the increments computed inline.
void BM_ApplyFloor(benchmark::State& state) {
  sqlite3* db = open_bare();
  sqlite3_stmt* read = prepare(db, sql::kOpenOrdersOfToken);
  sqlite3_stmt* update = prepare(db, sql::kPartialFill);
  const bool write_scope = state.range(0) != 0;
  struct Row {
    std::int64_t id;
    double price, queue, traded, filled;
  };
  std::vector<Row> rows;
  for (auto _ : state) {
    if (write_scope) exec(db, "BEGIN IMMEDIATE");
    rows.clear();
    sqlite3_bind_text(read, 1, kHotToken, -1, SQLITE_STATIC);
    while (sqlite3_step(read) == SQLITE_ROW) {
      rows.push_back({sqlite3_column_int64(read, 0), sqlite3_column_double(read, 1),
                      sqlite3_column_double(read, 3), sqlite3_column_double(read, 4),
                      sqlite3_column_double(read, 5)});
    }
    sqlite3_reset(read);
    for (const Row& r : rows) {
      const bool at_bid = kTradePrice >= r.price - 1e-9;
      const double traded = at_bid ? r.traded + kTradeSize : r.traded;
      const double filled = at_bid ? r.filled : r.filled + kTradeSize;
      sqlite3_bind_int64(update, 1, r.id);
      sqlite3_bind_double(update, 2, traded);
      sqlite3_bind_double(update, 3, filled);
      if (sqlite3_step(update) != SQLITE_DONE) die(db, "update");
      sqlite3_reset(update);
    }
    if (write_scope) exec(db, "COMMIT");
  }
  state.counters["orders"] = static_cast<double>(rows.size());
  sqlite3_finalize(read);
  sqlite3_finalize(update);
  sqlite3_close(db);
}
BENCHMARK(BM_ApplyFloor)->ArgName("write_scope")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
