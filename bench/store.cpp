// Ledger write and read speed.
//
// insert_snapshot, autocommit and inside one write scope, each against a bare prepared
// sqlite3 insert of the same row on a file of the same format (the floor). Inside a write
// scope the Store should stay within 1.5x of the bare insert.
//
// load_recent_forecast_batch and recent_price_history on a ledger of one million snapshots
// (a scan of 3,000 priced buckets every 5 minutes for about 28 hours, 100 forecast keys
// fetched every 30 minutes), generated once per run into a temporary file.

#include "korrin/store.h"

#include <benchmark/benchmark.h>
#include <date/date.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench_support.h"
#include "korrin/clock.h"

namespace korrin::store {
namespace {

using namespace std::chrono_literals;

constexpr int kBatchEvery = 4096;  // writes per write scope: a large scan

const clock::WallTime kStart = clock::WallTime(date::sys_days(date::year{2026} / 7 / 1));

using bench::BareStatement;
using bench::must;

// Files of the write benchmarks: on the temporary directory's disk, syncs and all.
bench::TempDir& temp_dir() {
  static bench::TempDir dir(std::filesystem::temp_directory_path());
  return dir;
}

clock::ManualClock& bench_clock() {
  static clock::ManualClock clock(kStart);
  return clock;
}

Snapshot sample_snapshot(int event, int bucket, double mid) {
  Snapshot s;
  s.event_slug = fmt::format("highest-temperature-in-city-{:03}-on-july-2-2026", event);
  s.city = fmt::format("City {:03}", event);
  s.kind = gamma::ExtremeKind::Highest;
  s.target_date = "2026-07-02";
  s.bucket = fmt::format("{}°C", 20 + bucket);
  s.market_id = fmt::format("{}", 500000 + event * 10 + bucket);
  s.best_bid = mid - 0.01;
  s.best_ask = mid + 0.01;
  s.best_bid_size = 120.0;
  s.best_ask_size = 80.0;
  s.reference_bid = mid - 0.01;
  s.reference_ask = mid + 0.01;
  s.quote_source = "clob";
  s.model_prob = 0.21;
  s.model_prob_corr = 0.22;
  s.model_prob_family = 0.23;
  s.model_prob_family_corr = 0.24;
  s.forecast_batch_id = 17;
  s.edge = 0.05;
  if (bucket % 4 == 0) {
    s.signal_side = edge::Side::No;
    s.signal_price = 0.56;
    s.signal_usd = 10.0;
  }
  return s;
}

// ---- insert_snapshot against the bare insert ----

constexpr const char* kBareInsert =
    "INSERT INTO snapshots (ts, event_slug, city, kind, target_date, bucket, market_id, "
    "best_bid, best_ask, best_bid_size, best_ask_size, reference_bid, reference_ask, "
    "quote_source, model_prob, model_prob_corr, model_prob_family, model_prob_family_corr, "
    "forecast_batch_id, edge, signal_side, signal_price, signal_usd) VALUES (?1, ?2, ?3, ?4, ?5, "
    "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23)";

void BM_InsertSnapshot(benchmark::State& state) {
  const bool scoped = state.range(0) != 0;
  clock::ScopedClock installed(bench_clock());
  const std::string path = temp_dir().file(fmt::format("store-insert-{}.db", scoped)).string();
  std::filesystem::remove(path);
  Store store = must(Store::open(path));
  const Snapshot s = sample_snapshot(1, 4, 0.4);
  std::optional<Store::Transaction> tx;
  int pending = 0;
  for (auto _ : state) {
    if (scoped && !tx) tx.emplace(must(store.begin()));
    bench_clock().advance(1us);
    if (!store.insert_snapshot(s)) state.SkipWithError("insert failed");
    if (scoped && ++pending == kBatchEvery) {
      must(tx->commit());
      tx.reset();
      pending = 0;
    }
  }
  if (tx) must(tx->commit());
  state.SetItemsProcessed(state.iterations());
}

void BM_BareInsert(benchmark::State& state) {
  const bool scoped = state.range(0) != 0;
  const std::string path = temp_dir().file(fmt::format("bare-insert-{}.db", scoped)).string();
  std::filesystem::remove(path);
  {
    clock::ScopedClock installed(bench_clock());
    must(Store::open(path));  // the same format and indexes
  }
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  {
    BareStatement insert(db, kBareInsert);
    const Snapshot s = sample_snapshot(1, 4, 0.4);
    const std::string ts = "2026-07-01T00:00:00.000001+00:00";
    int pending = 0;
    for (auto _ : state) {
      if (scoped && pending == 0) sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      insert.run(ts, s.event_slug, s.city, gamma::as_str(s.kind), s.target_date, s.bucket,
                 s.market_id, s.best_bid, s.best_ask, s.best_bid_size, s.best_ask_size,
                 s.reference_bid, s.reference_ask, s.quote_source, s.model_prob, s.model_prob_corr,
                 s.model_prob_family, s.model_prob_family_corr, *s.forecast_batch_id, s.edge,
                 edge::as_str(*s.signal_side), s.signal_price, s.signal_usd);
      if (scoped && ++pending == kBatchEvery) {
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        pending = 0;
      }
    }
    if (pending > 0) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

// Arg 0: autocommit; arg 1: inside a write scope of kBatchEvery writes.
BENCHMARK(BM_BareInsert)->Arg(0)->Arg(1);
BENCHMARK(BM_InsertSnapshot)->Arg(0)->Arg(1);

// ---- Reads on a large ledger ----

constexpr int kEvents = 300;
constexpr int kBuckets = 10;  // 3,000 snapshots per scan
constexpr int kScans = 334;   // just over one million snapshots
constexpr int kKeys = 100;
const std::vector<std::string> kModels = {"ecmwf_ifs025", "gfs025", "icon_seamless", "gem_global",
                                          "bom_access_global_ensemble"};
const std::vector<std::string> kRequired = {"ecmwf_ifs025", "gfs025", "icon_seamless"};

std::string station(int key) { return fmt::format("K{:03}", key); }

// The large ledger, generated on first use; the clock stands at its last scan afterwards.
const std::string& large_ledger() {
  static const std::string path = [] {
    const std::string file = bench::memory_temp_dir().file("large.db").string();
    clock::ScopedClock installed(bench_clock());
    bench_clock().set(kStart);
    Store store = must(Store::open(file));
    // A write scope over many scans: each commit rewrites the index pages it touched, and
    // the generation should not take minutes.
    std::optional<Store::Transaction> tx;
    for (int scan = 0; scan < kScans; ++scan) {
      if (!tx) tx.emplace(must(store.begin()));
      for (int event = 0; event < kEvents; ++event) {
        for (int bucket = 0; bucket < kBuckets; ++bucket) {
          const double mid = 0.05 + 0.9 * ((scan * 7 + event * 3 + bucket * 11) % 100) / 100.0;
          must(store.insert_snapshot(sample_snapshot(event, bucket, mid)));
          bench_clock().advance(50us);
        }
      }
      if (scan % 50 == 49 || scan + 1 == kScans) {
        must(tx->commit());
        tx.reset();
      }
      bench_clock().set(kStart + (scan + 1) * 5min);
    }
    // Forecast batches in one transaction of a bare connection, for the same reason.
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    bench::exec(db, "BEGIN");
    {
      BareStatement batch(db,
                          "INSERT INTO forecast_batches (ts, station, target_date, kind) "
                          "VALUES (?1, ?2, '2026-07-02', 'highest')");
      BareStatement forecast(db,
                             "INSERT INTO forecasts (ts, station, target_date, kind, model, "
                             "members_json, forecast_batch_id) VALUES (?1, ?2, '2026-07-02', "
                             "'highest', ?3, ?4, ?5)");
      for (int scan = 0; scan < kScans; scan += 6) {
        for (int key = 0; key < kKeys; ++key) {
          const std::string ts = format_timestamp(kStart + scan * 5min + 2min + key * 1ms);
          const std::string name = station(key);
          batch.run(ts, name);
          const std::int64_t id = sqlite3_last_insert_rowid(db);
          for (const std::string& model : kModels) {
            // Key 0's latest fetches lack a required model: the restore walks past them.
            if (key == 0 && scan > kScans - 60 && model == "icon_seamless") continue;
            std::string members = "[";
            for (int m = 0; m < (model == "ecmwf_ifs025" ? 51 : 31); ++m) {
              members += fmt::format("{}{}", m == 0 ? "" : ",", 18.0 + 0.125 * ((m + scan) % 40));
            }
            members += "]";
            forecast.run(ts, name, model, members, id);
          }
        }
      }
    }
    bench::exec(db, "COMMIT");
    sqlite3_close(db);
    return file;
  }();
  return path;
}

void BM_LoadRecentForecastBatch(benchmark::State& state) {
  const std::string& path = large_ledger();
  clock::ScopedClock installed(bench_clock());
  Store store = must(Store::open(path));
  const std::string key = station(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto batch =
        store.load_recent_forecast_batch(key, "2026-07-02", gamma::ExtremeKind::Highest, kRequired,
                                         std::chrono::duration<std::uint64_t>(12 * 3600));
    if (!batch || !*batch) state.SkipWithError("no batch");
    benchmark::DoNotOptimize(batch);
  }
}
// Arg 1: the newest batch is complete; arg 0: the newest five hours of batches are not.
BENCHMARK(BM_LoadRecentForecastBatch)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_RecentPriceHistory(benchmark::State& state) {
  const std::string& path = large_ledger();
  clock::ScopedClock installed(bench_clock());
  Store store = must(Store::open(path));
  std::size_t points = 0;
  for (auto _ : state) {
    auto history = store.recent_price_history(state.range(0));
    if (!history) state.SkipWithError("history failed");
    points = 0;
    for (const auto& [pair, list] : *history) points += list.size();
    benchmark::DoNotOptimize(history);
  }
  state.counters["points"] = static_cast<double>(points);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(points));
}
// Minutes: a trend horizon's reach (200) and a short one (30).
BENCHMARK(BM_RecentPriceHistory)->Arg(30)->Arg(200)->Unit(benchmark::kMillisecond);

// The floor of recent_price_history: the same rows stepped and read by a bare statement.
void BM_BarePriceRows(benchmark::State& state) {
  const std::string& path = large_ledger();
  clock::ScopedClock installed(bench_clock());
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT event_slug, bucket, ts, reference_bid, reference_ask FROM snapshots "
                     "WHERE ts >= ?1 AND reference_bid IS NOT NULL AND reference_ask IS NOT NULL "
                     "ORDER BY ts, id",
                     -1, &st, nullptr);
  const std::string cutoff = format_timestamp(clock::utc_now() - state.range(0) * 1min);
  std::size_t rows = 0;
  for (auto _ : state) {
    sqlite3_bind_text(st, 1, cutoff.data(), static_cast<int>(cutoff.size()), SQLITE_STATIC);
    rows = 0;
    double sum = 0.0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(st, 0));
      benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
      benchmark::DoNotOptimize(sqlite3_column_text(st, 2));
      sum += sqlite3_column_double(st, 3) + sqlite3_column_double(st, 4);
      ++rows;
    }
    benchmark::DoNotOptimize(sum);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_BarePriceRows)->Arg(30)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korrin::store
