// One whole scan cycle over a generated listing of 500 events x 11 buckets, forecasts of
// 4 models x 51 members served from the cache, parse to booked orders, against its floor:
// parsing the same listing text plus inserting as many rows into the ledger's snapshots
// table in one transaction with a bare prepared statement. BM_ScanCycleRecorded runs the same
// cycles recording what they read (the overhead of `--record`).

#include "jobs/scan.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "jobs/scheduler.h"
#include "korrin/clock.h"
#include "korrin/store.h"
#include "record/recording_sources.h"
#include "run/setup.h"
#include "sources/listing.h"

namespace korrin::driver {
namespace {

// 500 x 11 gives 5500 markets a cycle, the figure reported as the snapshots counter.
constexpr int kEvents = 500;
constexpr int kBuckets = 11;
const std::vector<std::string> kModels = {"ecmwf_ifs025", "gfs_seamless", "icon_seamless",
                                          "gem_global"};

std::string listing_text() {
  nlohmann::json events = nlohmann::json::array();
  for (int e = 0; e < kEvents; ++e) {
    nlohmann::json markets = nlohmann::json::array();
    for (int b = 0; b < kBuckets; ++b) {
      // Buckets run from 15 to 25 degrees. The first reads "15°C or below" and the last "25°C or
      // above", so no temperature falls outside them.
      const int t = 15 + b;
      const std::string label = b == 0              ? fmt::format("{}°C or below", t)
                                : b == kBuckets - 1 ? fmt::format("{}°C or above", t)
                                                    : fmt::format("{}°C", t);
      // Bids take twelve values from 0.02 to 0.79, with the ask always 0.02 higher. Event 3,
      // bucket 10 gives 13 % 12 = 1, so 0.09 bid and 0.11 ask. With 11 buckets, no bid repeats
      // within an event.
      const double bid = 0.02 + 0.07 * ((e + b) % 12), ask = bid + 0.02;
      // Prices are written as two-decimal strings, and the token ids as a JSON array dumped into a
      // string, so a reader has to parse that field a second time.
      markets.push_back(
          {{"conditionId", fmt::format("m{}-{}", e, b)},
           {"groupItemTitle", label},
           {"bestBid", fmt::format("{:.2f}", bid)},
           {"bestAsk", fmt::format("{:.2f}", ask)},
           {"description", "Resolved at https://www.wunderground.com/history/daily/xx/TEST"},
           {"clobTokenIds",
            nlohmann::json::array({fmt::format("y{}-{}", e, b), fmt::format("n{}-{}", e, b)})
                .dump()}});
    }
    // Each title has its own city, but every description points at TEST, the one station
    // configured and the only one with a cached forecast.
    events.push_back({{"slug", fmt::format("event-{}", e)},
                      {"title", fmt::format("Highest temperature in City{} on July 2?", e)},
                      {"endDate", "2026-07-02T12:00:00Z"},
                      {"liquidity", "5000"},
                      {"markets", std::move(markets)}});
  }
  return events.dump();
}

// Answers from memory, so that no network or disk time for fetching enters the measurement. The
// listing text stays the same from cycle to cycle.
class BenchSources : public Sources {
 public:
  explicit BenchSources(std::string text) : text_(std::move(text)) {}
  Result<Body> listing() override { return text_body(text_); }
  // Forecasts are meant to come from the cache that scan_cycles fills. A cache miss ends here as
  // NotFound and is not hidden by a made-up answer.
  Result<Body> forecast(const Station&, const std::vector<std::string>&,
                        date::year_month_day) override {
    return fail(ErrorKind::NotFound, "not served in the benchmark");
  }
  Result<clob::FeeDetails> fees(const gamma::BucketMarket&) override {
    return clob::FeeDetails{0.02, 1, false};
  }
  Result<Body> observations(const Station&) override { return text_body("[]"); }

 private:
  std::string text_;
};

// The clock starts at noon UTC on 1 July 2026, the day before the generated events. `scoped`
// refers to `clock`, so it must stay declared after it: members are built in order and destroyed
// in reverse.
struct Fixture {
  std::filesystem::path dir;
  clock::ManualClock clock{clock::WallTime(date::sys_days(date::year{2026} / 7 / 1)) +
                           std::chrono::hours(12)};
  clock::ScopedClock scoped{clock};
  Fixture() {
    // The process id keeps benchmarks run side by side out of each other's folder. Fixtures within
    // one process reuse the name in turn, each removing the folder when it ends.
    dir = std::filesystem::temp_directory_path() / fmt::format("korrin_bench_scan_{}", ::getpid());
    std::filesystem::create_directories(dir);
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

// Scan cycles; with `record`, through recording sources writing into a recording folder.
void scan_cycles(benchmark::State& state, bool record) {
  // Declared first so that it is destroyed last, once the store and recorder are done with the
  // files in its folder.
  Fixture fx;
  const std::string text = listing_text();
  config::Config config;
  config.edge_threshold = 0.08;
  config.kelly_fraction = 0.25;
  config.bankroll_usd = 1000;
  config.max_stake_usd = 20;
  // Set beyond reach: even a 20-dollar stake in all 5500 markets in each of 30 cycles comes to 3.3
  // million.
  config.max_open_exposure_usd = 1e9;
  // About a million minutes, some 728 days. The clock advances 300 minutes over the run, so the
  // cached forecast does not expire.
  config.forecast_ttl_min = 1u << 20;
  config.models = kModels;
  DriverSettings settings;
  auto stations = *Stations::parse(
      "[[station]]\ncode='TEST'\ncity='T'\nlatitude=1\nlongitude=2\ntimezone='UTC'\n", "s");
  auto store = *store::Store::open((fx.dir / "scan.db").string());
  // Declared before `sources` so that it outlives the recording wrapper that is built with it.
  std::optional<Recorder> recorder;
  if (record) recorder.emplace(fx.dir / "recording");
  std::unique_ptr<Sources> sources = std::make_unique<BenchSources>(text);
  // The wrapper takes over the plain sources and then replaces them in the same pointer, so the
  // code below is identical for both benchmarks.
  if (recorder) sources = std::make_unique<RecordingSources>(std::move(sources), *recorder);
  openmeteo::ForecastCache cache(config.forecast_ttl_min);
  std::vector<openmeteo::ModelEnsemble> ensembles;
  for (std::size_t m = 0; m < kModels.size(); ++m) {
    std::vector<double> members;
    // The first model spans 17.0 to 22.0, and each later one sits 0.3 higher, up to 17.9 to 22.9
    // for the fourth. All values lie between the two open-ended buckets.
    for (int i = 0; i < 51; ++i) members.push_back(17.0 + 0.1 * i + 0.3 * static_cast<double>(m));
    ensembles.push_back({kModels[m], std::move(members)});
  }
  // Station, day and kind must match what the listing describes, or the lookup misses and falls
  // through to the refusing forecast().
  cache.store_fetch("TEST", date::year{2026} / 7 / 2, gamma::ExtremeKind::Highest,
                    {ensembles, std::nullopt});
  Context context{config, settings, stations, store, *sources, cache};
  std::uint64_t orders = 0;
  for (auto _ : state) {
    auto report = scan_cycle(context);
    // Called with and without a recorder, so its cost is part of both timings.
    finish_recorded_job(context, "scan");
    if (!report) state.SkipWithError(report.error().message.c_str());
    orders += report->funnel.new_orders;
    // Gives each cycle its own time. Thirty steps of ten minutes end at 17:00 on 1 July, still
    // before the events' day.
    fx.clock.advance(std::chrono::minutes(10));
  }
  // A constant per cycle, whereas the orders counter is the total over all cycles.
  state.counters["snapshots"] = kEvents * kBuckets;
  state.counters["orders_booked"] = static_cast<double>(orders);
}

void BM_ScanCycle(benchmark::State& state) { scan_cycles(state, false); }
// The same cycles recorded: the listing stored once, fee parameters and a scan line a cycle.
void BM_ScanCycleRecorded(benchmark::State& state) { scan_cycles(state, true); }
// Both run the same number of cycles, so that they write into ledgers of the same size.
constexpr int kCycles = 30;
BENCHMARK(BM_ScanCycle)->Unit(benchmark::kMillisecond)->Iterations(kCycles);
BENCHMARK(BM_ScanCycleRecorded)->Unit(benchmark::kMillisecond)->Iterations(kCycles);

void BM_Floor_ParseAndInsert(benchmark::State& state) {
  Fixture fx;
  const std::string text = listing_text();
  const std::string path = (fx.dir / "floor.db").string();
  // The ledger's own snapshots table, with its indexes, written through a bare statement.
  if (!store::Store::open(path)) state.SkipWithError("cannot create the ledger");
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* insert = nullptr;
  // Seven bound values and the literals fill sixteen columns. ?6 and ?7 appear twice, so the
  // reference prices equal the best ones.
  sqlite3_prepare_v2(db,
                     "INSERT INTO snapshots (ts, event_slug, city, kind, target_date, bucket, "
                     "market_id, best_bid, best_ask, reference_bid, reference_ask, quote_source, "
                     "model_prob, model_prob_corr, model_prob_family, model_prob_family_corr) "
                     "VALUES (?1, ?2, ?3, 'highest', '2026-07-02', ?4, ?5, ?6, ?7, ?6, ?7, "
                     "'gamma', 0.5, 0.5, 0.5, 0.5)",
                     -1, &insert, nullptr);
  for (auto _ : state) {
    const std::string ts = store::Store::now();
    fx.clock.advance(std::chrono::minutes(10));
    // Parsing sits inside the timed loop because a scan cycle also starts from the listing text.
    const ListingEvents parsed = parse_listing(nlohmann::json::parse(text));
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (const gamma::WeatherEvent& e : parsed.events) {
      for (const gamma::BucketMarket& b : e.buckets) {
        // SQLITE_STATIC makes SQLite keep the pointer without copying. That holds because `ts` and
        // `parsed` outlive the step, and each text is bound again before the next one.
        sqlite3_bind_text(insert, 1, ts.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 2, e.slug.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, e.city.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 4, b.label.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 5, b.market_id.c_str(), -1, SQLITE_STATIC);
        // A missing price would be stored as 0, not NULL. The generated listing gives both prices
        // for every market.
        sqlite3_bind_double(insert, 6, b.best_bid.value_or(0));
        sqlite3_bind_double(insert, 7, b.best_ask.value_or(0));
        sqlite3_step(insert);
        // A stepped statement has to be reset before it can be bound and run again for the next
        // row.
        sqlite3_reset(insert);
      }
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  // The statement goes first, since sqlite3_close refuses to close a connection that still has
  // one. Both precede the fixture's removal of the folder.
  sqlite3_finalize(insert);
  sqlite3_close(db);
}
// The same cycle count as the scans, so this table also grows to 30 x 5500 = 165,000 rows and its
// indexes are compared at a like size.
BENCHMARK(BM_Floor_ParseAndInsert)->Unit(benchmark::kMillisecond)->Iterations(kCycles);

}  // namespace
}  // namespace korrin::driver
