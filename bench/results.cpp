// The dashboard's ledger reads on a large ledger: the whole page as `GET /` builds it, its
// figures read together, and each on its own: the results summary, the open positions with
// their latest quotes, and the last day's activity. The ledger is generated once per run into a
// temporary file: 100,000 paper orders, 50,000 shadow orders, 50,000 experiment orders and
// 1,000,000 snapshots over 180 days of 25,000 events, the start markers halfway through. One full
// scan of paper_orders by a bare statement is the floor: the page reads that table in full at least
// once (the file format has no index on its status). KORRIN_BENCH_LEDGER=<file> generates the
// ledger into <file> and keeps it.

#include <benchmark/benchmark.h>
#include <date/date.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "korrin/clock.h"
#include "korrin/store.h"
#include "web/dashboard_page.h"

namespace {

using namespace std::chrono_literals;
using korrin::clock::WallTime;
using korrin::store::format_timestamp;
using korrin::store::Store;

constexpr int kEvents = 25'000;
constexpr int kPaperPerEvent = 4;       // 100,000 paper orders
constexpr int kSnapshotsPerEvent = 40;  // 10 buckets x 4 scans: 1,000,000 snapshots
constexpr int kOpenEvents = 400;        // the latest events are not resolved yet
const auto kSpan = std::chrono::nanoseconds(180 * 24h);
const WallTime kBegin = WallTime(date::sys_days(date::year{2026} / 1 / 1));

void check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(fmt::format("{}: {}", what, sqlite3_errmsg(db)));
  }
}

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

Stmt prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  check(db, sqlite3_prepare_v2(db, sql, -1, &raw, nullptr), sql);
  return Stmt(raw);
}

void text(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_text(s, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

void run(sqlite3* db, sqlite3_stmt* s) {
  check(db, sqlite3_step(s), sqlite3_sql(s));
  sqlite3_reset(s);
}

WallTime event_time(int event) { return kBegin + kSpan / kEvents * event; }
std::string slug(int event) { return fmt::format("ev-{}", event); }
std::string bucket(int b) { return fmt::format("{}°C", 10 + b); }
std::string target_date(int event) {
  return format_timestamp(event_time(event) + 24h).substr(0, 10);
}
std::string city(int event) { return fmt::format("City{}", event % 50); }

// Realised or open, with a gross pnl: older events are settled (every sixth order closed
// early), the latest still open.
struct Outcome {
  const char* status;
  double pnl;
};

class Generator {
 public:
  explicit Generator(sqlite3* db) : db_(db) {}

  void paper_orders() {
    Stmt s =
        prepare(db_,
                "INSERT INTO paper_orders (ts, event_slug, market_id, city, kind, target_date, "
                "bucket, side, price, shares, usd, model_prob, edge, model_prob_corr, "
                "model_prob_family, model_prob_family_corr, market_prob, net_edge, fee_rate, "
                "fee_exponent, entry_fee, exit_fee, status, pnl) VALUES (?1, ?2, ?3, ?4, "
                "'highest', ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, 0.05, "
                "1, ?18, ?19, ?20, ?21)");
    for (int e = 0; e < kEvents; ++e) {
      for (int k = 0; k < kPaperPerEvent; ++k) {
        const int b = k * 2;
        const double price = uniform(0.05, 0.9);
        const double shares = uniform(5, 50);
        const double prob = uniform(0.1, 0.95);
        const Outcome o = outcome(e, k, shares, price);
        text(s.get(), 1, format_timestamp(event_time(e) + std::chrono::minutes(k)));
        text(s.get(), 2, slug(e));
        text(s.get(), 3, fmt::format("mkt-{}-{}", e, b));
        text(s.get(), 4, city(e));
        text(s.get(), 5, target_date(e));
        text(s.get(), 6, bucket(b));
        text(s.get(), 7, k % 2 == 0 ? "NO" : "YES");
        sqlite3_bind_double(s.get(), 8, price);
        sqlite3_bind_double(s.get(), 9, shares);
        sqlite3_bind_double(s.get(), 10, shares * price);
        sqlite3_bind_double(s.get(), 11, prob);
        sqlite3_bind_double(s.get(), 12, uniform(0.02, 0.3));
        sqlite3_bind_double(s.get(), 13, prob - 0.01);
        sqlite3_bind_double(s.get(), 14, prob + 0.02);
        sqlite3_bind_double(s.get(), 15, prob + 0.01);
        sqlite3_bind_double(s.get(), 16, price);
        sqlite3_bind_double(s.get(), 17, uniform(0.0, 0.2));
        sqlite3_bind_double(s.get(), 18, shares * price * 0.01);
        sqlite3_bind_double(s.get(), 19, o.status[0] == 'c' ? 0.05 : 0.0);
        sqlite3_bind_text(s.get(), 20, o.status, -1, SQLITE_STATIC);
        if (o.status[0] == 'o') {
          sqlite3_bind_null(s.get(), 21);
        } else {
          sqlite3_bind_double(s.get(), 21, o.pnl);
        }
        run(db_, s.get());
      }
    }
  }

  // One order per policy and event ("shadow_b" and "shadow_c"); one or two round trips
  // per event of "shadow_c4", every tenth event "shadow_c5".
  void shadow_and_experiment_orders() {
    const char* columns =
        "ts, event_slug, market_id, city, kind, target_date, bucket, side, price, shares, usd, "
        "model_prob, model_prob_corr, market_prob, edge, net_edge, fee_rate, fee_exponent, "
        "entry_fee, exit_fee, signal_value, status, pnl, closed_ts";
    const std::string values =
        "?1, ?2, ?3, ?4, 'highest', ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11, ?8, -0.05, -0.06, 0.05, 1, "
        "?12, ?13, 0.7, ?14, ?15, ?16";
    Stmt shadow = prepare(
        db_, fmt::format("INSERT INTO shadow_orders (policy, {}) VALUES (?17, {})", columns, values)
                 .c_str());
    Stmt experiment = prepare(db_, fmt::format("INSERT INTO experiment_orders (experiment, "
                                               "cycle_no, {}) VALUES (?17, ?18, {})",
                                               columns, values)
                                       .c_str());
    for (int e = 0; e < kEvents; ++e) {
      for (int policy = 0; policy < 2; ++policy) {
        bind_trade(shadow.get(), e, policy);
        text(shadow.get(), 17, policy == 0 ? "shadow_b" : "shadow_c");
        run(db_, shadow.get());
      }
      for (int cycle = 1; cycle <= 2; ++cycle) {
        bind_trade(experiment.get(), e, cycle + 1);
        text(experiment.get(), 17, e % 10 == 0 ? "shadow_c5" : "shadow_c4");
        sqlite3_bind_int64(experiment.get(), 18, cycle);
        run(db_, experiment.get());
      }
    }
  }

  void snapshots() {
    Stmt s = prepare(db_,
                     "INSERT INTO snapshots (ts, event_slug, city, kind, target_date, bucket, "
                     "best_bid, best_ask, reference_bid, reference_ask, quote_source, model_prob, "
                     "model_prob_family, forecast_batch_id, edge, market_id) VALUES (?1, ?2, ?3, "
                     "'highest', ?4, ?5, ?6, ?7, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
    for (int e = 0; e < kEvents; ++e) {
      const std::string event = slug(e);
      const std::string date = target_date(e);
      const std::string town = city(e);
      for (int i = 0; i < kSnapshotsPerEvent; ++i) {
        const int b = i % 10;
        const double bid = uniform(0.01, 0.9);
        text(s.get(), 1, format_timestamp(event_time(e) + std::chrono::minutes(i)));
        text(s.get(), 2, event);
        text(s.get(), 3, town);
        text(s.get(), 4, date);
        text(s.get(), 5, bucket(b));
        sqlite3_bind_double(s.get(), 6, bid);
        sqlite3_bind_double(s.get(), 7, bid + 0.02);
        text(s.get(), 8, i % 3 == 0 ? "clob" : "gamma");
        sqlite3_bind_double(s.get(), 9, uniform(0, 1));
        sqlite3_bind_double(s.get(), 10, uniform(0, 1));
        sqlite3_bind_int64(s.get(), 11, e);
        sqlite3_bind_double(s.get(), 12, uniform(-0.2, 0.2));
        text(s.get(), 13, fmt::format("mkt-{}-{}", e, b));
        run(db_, s.get());
      }
    }
  }

 private:
  double uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng_);
  }

  Outcome outcome(int event, int k, double shares, double price) {
    if (event >= kEvents - kOpenEvents) return {"open", 0.0};
    if ((event + k) % 6 == 0) return {"closed", shares * uniform(-0.3, 0.3)};
    return {"settled", uniform(0, 1) < price ? shares * (1 - price) : -shares * price};
  }

  // The columns shared by shadow and experiment orders (?1 to ?16).
  void bind_trade(sqlite3_stmt* s, int e, int k) {
    const int b = (k * 3) % 10;
    const double price = uniform(0.05, 0.9);
    const double shares = uniform(5, 50);
    Outcome o = outcome(e, k, shares, price);
    // A second round trip needs the first closed: only the last may still be open.
    if (o.status[0] == 'o' && k == 2) o = {"closed", shares * 0.1};
    const WallTime ts = event_time(e) + std::chrono::minutes(5 * k);
    text(s, 1, format_timestamp(ts));
    text(s, 2, slug(e));
    text(s, 3, fmt::format("mkt-{}-{}", e, b));
    text(s, 4, city(e));
    text(s, 5, target_date(e));
    text(s, 6, bucket(b));
    text(s, 7, k % 2 == 0 ? "NO" : "YES");
    sqlite3_bind_double(s, 8, price);
    sqlite3_bind_double(s, 9, shares);
    sqlite3_bind_double(s, 10, shares * price);
    sqlite3_bind_double(s, 11, uniform(0.1, 0.95));
    sqlite3_bind_double(s, 12, shares * price * 0.01);
    sqlite3_bind_double(s, 13, o.status[0] == 'c' ? 0.05 : 0.0);
    sqlite3_bind_text(s, 14, o.status, -1, SQLITE_STATIC);
    if (o.status[0] == 'o') {
      sqlite3_bind_null(s, 15);
    } else {
      sqlite3_bind_double(s, 15, o.pnl);
    }
    if (o.status[0] == 'c') {
      text(s, 16, format_timestamp(ts + 3h));
    } else {
      sqlite3_bind_null(s, 16);
    }
  }

  sqlite3* db_;
  std::mt19937_64 rng_{20260101};
};

// The generated ledger and a Store on it, made on first use and removed at exit. The
// markers are written halfway through the history; "now" is an hour after the last event.
class Ledger {
 public:
  static Ledger& get() {
    static Ledger ledger;
    return ledger;
  }

  Store& store() { return *store_; }
  sqlite3* raw() { return raw_; }
  const std::string& path() const { return path_; }

  ~Ledger() {
    store_.reset();
    sqlite3_close(raw_);
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

 private:
  Ledger() : clock_(kBegin + kSpan / 2), scoped_(clock_) {
    std::string& path = path_;
    if (const char* keep = std::getenv("KORRIN_BENCH_LEDGER"); keep != nullptr && *keep != 0) {
      // A ledger to keep for a look with sqlite3 (query plans, single statements).
      path = keep;
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    } else {
      std::string pattern =
          (std::filesystem::temp_directory_path() / "korrin-bench-XXXXXX").string();
      if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
      dir_ = pattern;
      path = (dir_ / "ledger.db").string();
    }
    {
      auto created = Store::open(path);  // the format and the start markers
      if (!created) throw std::runtime_error(created.error().message);
    }
    const auto started = std::chrono::steady_clock::now();
    check(nullptr, sqlite3_open(path.c_str(), &raw_), "open");
    check(raw_, sqlite3_exec(raw_, "BEGIN", nullptr, nullptr, nullptr), "BEGIN");
    Generator generator(raw_);
    generator.paper_orders();
    generator.shadow_and_experiment_orders();
    generator.snapshots();
    check(raw_, sqlite3_exec(raw_, "COMMIT", nullptr, nullptr, nullptr), "COMMIT");
    check(raw_, sqlite3_exec(raw_, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
          "checkpoint");
    std::fprintf(stderr, "generated the ledger in %.1f s: %s\n",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                 path.c_str());
    clock_.set(event_time(kEvents - 1) + 1h);
    auto opened = Store::open(path);
    if (!opened) throw std::runtime_error(opened.error().message);
    store_ = std::make_unique<Store>(std::move(*opened));
  }

  std::filesystem::path dir_;
  std::string path_;
  korrin::clock::ManualClock clock_;
  korrin::clock::ScopedClock scoped_;
  sqlite3* raw_ = nullptr;
  std::unique_ptr<Store> store_;
};

// The whole page of `GET /`: the ledger opened read-only, every figure read, the HTML
// assembled. Its floor is BM_PaperScanFloor, one bare scan of paper_orders.
void BM_DashboardPage(benchmark::State& state) {
  korrin::driver::DashboardSource source;
  source.db_path = Ledger::get().path();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const korrin::driver::DashboardPage page = korrin::driver::render_dashboard(source);
    if (page.error) state.SkipWithError(page.error->message.c_str());
    bytes = page.html.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DashboardPage)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

// The page's ledger reads on their own: results, activity and open positions read together.
void BM_DashboardFigures(benchmark::State& state) {
  Store& store = Ledger::get().store();
  for (auto _ : state) {
    const korrin::store::DashboardFigures figures = store.dashboard_figures();
    if (!figures.results || !figures.activity || !figures.positions) {
      state.SkipWithError("a dashboard figure failed");
    }
    benchmark::DoNotOptimize(figures);
  }
}
BENCHMARK(BM_DashboardFigures)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

void BM_ResultsSummary(benchmark::State& state) {
  Store& store = Ledger::get().store();
  for (auto _ : state) {
    auto summary = store.results_summary();
    if (!summary) state.SkipWithError(summary.error().message.c_str());
    benchmark::DoNotOptimize(summary);
  }
}
BENCHMARK(BM_ResultsSummary)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

void BM_OpenOrdersList(benchmark::State& state) {
  Store& store = Ledger::get().store();
  std::size_t rows = 0;
  for (auto _ : state) {
    auto list = store.open_orders_list();
    if (!list) state.SkipWithError(list.error().message.c_str());
    rows = list ? list->size() : 0;
    benchmark::DoNotOptimize(list);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_OpenOrdersList)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

void BM_DashboardActivity24h(benchmark::State& state) {
  Store& store = Ledger::get().store();
  for (auto _ : state) {
    auto activity = store.dashboard_activity_24h();
    if (!activity) state.SkipWithError(activity.error().message.c_str());
    benchmark::DoNotOptimize(activity);
  }
}
BENCHMARK(BM_DashboardActivity24h)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

// Floor: one bare statement that scans paper_orders once, as the paper figures and the open
// positions each must (the file format has no index on its status).
void BM_PaperScanFloor(benchmark::State& state) {
  sqlite3* db = Ledger::get().raw();
  Stmt s = prepare(db, "SELECT COUNT(*) FROM paper_orders WHERE status = 'open'");
  for (auto _ : state) {
    check(db, sqlite3_step(s.get()), "scan");
    benchmark::DoNotOptimize(sqlite3_column_int64(s.get(), 0));
    sqlite3_reset(s.get());
  }
}
BENCHMARK(BM_PaperScanFloor)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

// The open, pending, settled and closed paper figures: seven statements, one per figure,
// against the one pass the summary makes (the same aggregates over one scan).
constexpr const char* kSevenPaperStatements[] = {
    "SELECT COUNT(*) FROM paper_orders WHERE status = 'open'",
    "SELECT COALESCE(SUM(usd + entry_fee), 0) FROM paper_orders WHERE status = 'open'",
    "SELECT COUNT(*), COALESCE(SUM(usd + entry_fee), 0) FROM paper_orders "
    "WHERE status = 'open' AND target_date < '2026-06-30'",
    "SELECT COUNT(*) FROM paper_orders WHERE status = 'settled'",
    "SELECT COUNT(*) FROM paper_orders WHERE status = 'settled' AND pnl > 0",
    "SELECT COALESCE(SUM(pnl), 0) FROM paper_orders WHERE status = 'settled'",
    "SELECT COUNT(*), COALESCE(SUM(pnl), 0) FROM paper_orders WHERE status = 'closed'",
};
constexpr const char* kOnePassPaperStatement =
    "SELECT COALESCE(SUM(status = 'open'), 0), "
    "COALESCE(SUM(CASE WHEN status = 'open' THEN usd + entry_fee END), 0), "
    "COALESCE(SUM(status = 'open' AND target_date < '2026-06-30'), 0), "
    "COALESCE(SUM(CASE WHEN status = 'open' AND target_date < '2026-06-30' "
    "THEN usd + entry_fee END), 0), "
    "COALESCE(SUM(status = 'settled'), 0), COALESCE(SUM(status = 'settled' AND pnl > 0), 0), "
    "COALESCE(SUM(CASE WHEN status = 'settled' THEN pnl END), 0), "
    "COALESCE(SUM(status = 'closed'), 0), "
    "COALESCE(SUM(CASE WHEN status = 'closed' THEN pnl END), 0) FROM paper_orders";

void BM_PaperFiguresSevenStatements(benchmark::State& state) {
  sqlite3* db = Ledger::get().raw();
  std::vector<Stmt> statements;
  for (const char* sql : kSevenPaperStatements) statements.push_back(prepare(db, sql));
  for (auto _ : state) {
    for (const Stmt& s : statements) {
      check(db, sqlite3_step(s.get()), "figure");
      benchmark::DoNotOptimize(sqlite3_column_double(s.get(), 0));
      sqlite3_reset(s.get());
    }
  }
}
BENCHMARK(BM_PaperFiguresSevenStatements)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

void BM_PaperFiguresOnePass(benchmark::State& state) {
  sqlite3* db = Ledger::get().raw();
  Stmt s = prepare(db, kOnePassPaperStatement);
  for (auto _ : state) {
    check(db, sqlite3_step(s.get()), "figures");
    benchmark::DoNotOptimize(sqlite3_column_double(s.get(), 0));
    sqlite3_reset(s.get());
  }
}
BENCHMARK(BM_PaperFiguresOnePass)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

}  // namespace
