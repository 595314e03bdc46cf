// `korrin verify` on a ledger of one year, and the dashboard's verification section on it.
//
// The ledger is generated once per run into a temporary file (in /dev/shm when there is one),
// with a fixed seed: 365 target days of 2025 at 28 stations in their own time zones (half in
// degrees Fahrenheit, 9 buckets, half in Celsius, 11 buckets), a highest and a lowest event per
// station and day (20,440 settled events), each scanned at leads 2 and 1 in the station's local
// date by a scan every 9.6 hours (2 or 3 scans per lead; about 1.02 million snapshots with YES
// quotes, four probabilities and the batch of the lead). One forecast batch per station, kind,
// day and lead holds four models of 51 members; every (station, kind, day, lead) has its
// calibration observation and some stations a current bias per lead. The time it takes is
// printed once and is not part of any figure.
//
// BM_ReadInputs is read_verify_inputs alone with its ensemble cases dropped (reading),
// BM_Verify verify::verify by lead on what it read, held (computing), BM_RunVerify the whole
// command with --format json into a null stream (what the command costs without the process
// start; its budget is 2 s). BM_Section is
// web::verification_section on the report (its budget is 50 ms a page), and BM_LedgerChanged
// the statements a dashboard cache would run per page to learn whether the report is stale.
// Where reading goes: BM_StoreSnapshots walks the snapshots through the Store doing
// nothing with them, BM_StoreEnsembles reads every batch's header and members; their floors,
// BM_BareSnapshotRows and BM_BareMemberRows, step the same rows with a bare statement (and
// parse the members' JSON).
//
// KORRIN_BENCH_LEDGER_DIR=DIR keeps the ledger, its korrin.toml and stations.toml in DIR and
// reuses them in the next run (`korrin --config DIR/korrin.toml verify` works on them).

#include <benchmark/benchmark.h>
#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "commands/verify_command.h"
#include "jobs/verify_reader.h"
#include "korrin/clock.h"
#include "korrin/store.h"
#include "korrin/verify.h"
#include "korrin/web.h"
#include "sources/settings.h"
#include "sources/stations.h"

namespace korrin::driver {
namespace {

using namespace std::chrono_literals;

using bench::BareStatement;
using bench::exec;
using bench::must;

// ---- The ledger ----

struct StationSpec {
  const char* code;
  const char* city;
  const char* zone;
  bool fahrenheit;
  double high_mean;  // yearly mean of the daily highest, degrees Celsius
  double swing;      // half the seasonal range; negative in the southern hemisphere
};

constexpr std::array<StationSpec, 28> kStations = {{
    {"KLGA", "New York City", "America/New_York", true, 17.0, 11.0},
    {"KORD", "Chicago", "America/Chicago", true, 15.0, 13.0},
    {"KMIA", "Miami", "America/New_York", true, 29.0, 3.0},
    {"KDAL", "Dallas", "America/Chicago", true, 25.0, 10.0},
    {"KATL", "Atlanta", "America/New_York", true, 23.0, 9.0},
    {"KSEA", "Seattle", "America/Los_Angeles", true, 16.0, 8.0},
    {"KDEN", "Denver", "America/Denver", true, 18.0, 12.0},
    {"KLAX", "Los Angeles", "America/Los_Angeles", true, 22.0, 3.0},
    {"KPHX", "Phoenix", "America/Phoenix", true, 31.0, 10.0},
    {"KBOS", "Boston", "America/New_York", true, 15.0, 11.0},
    {"PANC", "Anchorage", "America/Anchorage", true, 7.0, 11.0},
    {"PHNL", "Honolulu", "Pacific/Honolulu", true, 29.0, 2.0},
    {"KMSP", "Minneapolis", "America/Chicago", true, 13.0, 15.0},
    {"KIAH", "Houston", "America/Chicago", true, 27.0, 8.0},
    {"EGLC", "London", "Europe/London", false, 15.0, 6.0},
    {"LFPG", "Paris", "Europe/Paris", false, 16.0, 8.0},
    {"EDDM", "Munich", "Europe/Berlin", false, 14.0, 10.0},
    {"LTBA", "Istanbul", "Europe/Istanbul", false, 19.0, 9.0},
    {"UUWW", "Moscow", "Europe/Moscow", false, 10.0, 14.0},
    {"OMDB", "Dubai", "Asia/Dubai", false, 34.0, 7.0},
    {"VIDP", "Delhi", "Asia/Kolkata", false, 31.0, 8.0},
    {"ZSPD", "Shanghai", "Asia/Shanghai", false, 21.0, 10.0},
    {"RJTT", "Tokyo", "Asia/Tokyo", false, 20.0, 9.0},
    {"RKSI", "Seoul", "Asia/Seoul", false, 18.0, 14.0},
    {"WSSS", "Singapore", "Asia/Singapore", false, 31.0, 1.0},
    {"YSSY", "Sydney", "Australia/Sydney", false, 23.0, -4.0},
    {"SAEZ", "Buenos Aires", "America/Argentina/Buenos_Aires", false, 23.0, -7.0},
    {"NZAA", "Auckland", "Pacific/Auckland", false, 19.0, -4.0},
}};

constexpr std::array<const char*, 4> kModels = {"ecmwf_ifs025", "ecmwf_aifs025", "gfs_seamless",
                                                "icon_seamless"};
constexpr int kMembers = 51;
constexpr int kLeads = 2;              // leads 1 and 2
constexpr auto kScanEvery = 576min;    // 2.5 scans per local day
constexpr double kLowBelowHigh = 9.0;  // mean daily range, degrees Celsius
constexpr date::sys_days kFirstDay = date::sys_days(date::year{2025} / 1 / 1);
constexpr int kDays = 365;

// Where the ledger goes: KORRIN_BENCH_LEDGER_DIR when set (kept after the run and reused by
// the next one, for profiling and for trying the program on it), else the temporary folder.
std::filesystem::path ledger_file(const std::string& name) {
  if (const char* dir = std::getenv("KORRIN_BENCH_LEDGER_DIR"); dir != nullptr && *dir != '\0') {
    std::filesystem::create_directories(dir);
    return std::filesystem::path(dir) / name;
  }
  return bench::memory_temp_dir().file(name);
}

double to_unit(double celsius, bool fahrenheit) {
  return fahrenheit ? celsius * 9.0 / 5.0 + 32.0 : celsius;
}

double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// The buckets of one event in the event's unit: "lo or below", the degrees (Celsius) or
// two-degree ranges (Fahrenheit) between, "hi or above", around `centre`.
struct Bucket {
  std::string label;
  double lo, hi;  // the bucket holds settlement values in [lo, hi)
};

std::vector<Bucket> buckets_around(double centre, bool fahrenheit) {
  std::vector<Bucket> out;
  constexpr double kOpen = 1e9;
  if (fahrenheit) {
    // 9 buckets: below, 7 ranges of 2 degrees, above.
    const int first = static_cast<int>(std::lround(centre)) - 7;
    out.push_back({fmt::format("{}°F or below", first - 1), -kOpen, first - 0.5});
    for (int i = 0; i < 7; ++i) {
      const int lo = first + 2 * i;
      out.push_back({fmt::format("{}-{}°F", lo, lo + 1), lo - 0.5, lo + 1.5});
    }
    out.push_back({fmt::format("{}°F or above", first + 14), first + 13.5, kOpen});
  } else {
    // 11 buckets: below, 9 single degrees, above.
    const int first = static_cast<int>(std::lround(centre)) - 4;
    out.push_back({fmt::format("{}°C or below", first - 1), -kOpen, first - 0.5});
    for (int i = 0; i < 9; ++i) {
      const int d = first + i;
      out.push_back({fmt::format("{}°C", d), d - 0.5, d + 0.5});
    }
    out.push_back({fmt::format("{}°C or above", first + 9), first + 8.5, kOpen});
  }
  return out;
}

// Normal probabilities of the buckets, normalised to sum to 1.
std::vector<double> bucket_probs(const std::vector<Bucket>& buckets, double mean, double sd) {
  std::vector<double> p;
  double sum = 0.0;
  for (const Bucket& b : buckets) {
    const double x = normal_cdf((b.hi - mean) / sd) - normal_cdf((b.lo - mean) / sd);
    p.push_back(std::max(x, 1e-6));
    sum += p.back();
  }
  for (double& x : p) x /= sum;
  return p;
}

const char* kind_name(int kind) { return kind == 0 ? "highest" : "lowest"; }

std::string slug_of(const StationSpec& s, int kind, date::year_month_day day) {
  std::string city;
  for (const char* c = s.city; *c; ++c)
    city += *c == ' ' ? '-' : static_cast<char>(std::tolower(*c));
  return fmt::format("{}-temperature-in-{}-on-{}-{}-{}", kind_name(kind), city,
                     date::format("%B", day.month()), static_cast<unsigned>(day.day()),
                     static_cast<int>(day.year()));
}

// One event of the year: what its scans need.
struct Event {
  std::string slug, target;
  const StationSpec* station;
  int kind;
  std::vector<Bucket> buckets;
  std::array<std::int64_t, kLeads + 1> batch{};  // batch id per lead
  std::array<double, kLeads + 1> forecast{};     // ensemble mean per lead, event unit
  std::array<double, kLeads + 1> spread{};
};

struct Ledger {
  std::filesystem::path db, config;
  std::size_t snapshots = 0, events = 0, batches = 0;
  double seconds = 0.0;
};

std::string day_text(date::sys_days day) { return date::format("%F", day); }

// Writes the year's forecasts, observations, biases and settlements, and the events' scans.
void generate(const std::filesystem::path& file) {
  {
    must(store::Store::open(file.string()));  // the schema as the program writes it
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    throw std::runtime_error("cannot open the generated ledger");
  exec(db, "PRAGMA synchronous=OFF");
  exec(db, "BEGIN");
  {
    BareStatement batch(
        db,
        "INSERT INTO forecast_batches (ts, station, target_date, kind) VALUES (?1, ?2, "
        "?3, ?4)");
    BareStatement forecast(db,
                           "INSERT INTO forecasts (ts, station, target_date, kind, model, "
                           "members_json, forecast_batch_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    BareStatement observation(db,
                              "INSERT INTO calibration_observations (station, kind, lead_days, "
                              "target_date, forecast, model_spread, actual, error, verified_ts) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    BareStatement bias(
        db,
        "INSERT INTO station_lead_bias (station, kind, lead_days, bias, raw_mae, "
        "validation_raw_mae, corrected_mae, residual_sd, n, validation_n, updated_ts) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?5, ?6, ?7, ?8, ?9)");
    BareStatement settlement(db,
                             "INSERT INTO settlements (event_slug, city, kind, target_date, "
                             "winning_bucket, settled_ts) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    BareStatement snapshot(
        db,
        "INSERT INTO snapshots (ts, event_slug, city, kind, target_date, bucket, market_id, "
        "best_bid, best_ask, best_bid_size, best_ask_size, quote_source, model_prob, "
        "model_prob_corr, model_prob_family, model_prob_family_corr, forecast_batch_id, edge) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 'clob', ?12, ?13, ?14, ?15, ?16, "
        "?17)");

    std::mt19937_64 rng(20250101);
    std::normal_distribution<double> gauss(0.0, 1.0);
    const std::string now = store::format_timestamp(clock::utc_now());

    for (const StationSpec& s : kStations) {
      for (int kind = 0; kind < 2; ++kind) {
        for (int lead = 1; lead <= kLeads; ++lead) {
          if ((s.code[1] + kind + lead) % 3 == 0) continue;  // some stations have no bias
          bias.run(s.code, kind_name(kind), lead, 0.3 * gauss(rng), 1.4, 1.6, 60, 20, now);
        }
      }
    }

    // The events, by day, station and kind; their forecasts and observations.
    std::vector<Event> events;
    events.reserve(kDays * kStations.size() * 2);
    for (int d = 0; d < kDays; ++d) {
      const date::sys_days day = kFirstDay + date::days(d);
      const std::string target = day_text(day);
      const double season = std::cos(2.0 * M_PI * (d - 200) / 365.0);
      for (const StationSpec& s : kStations) {
        const auto* zone = date::locate_zone(s.zone);
        for (int kind = 0; kind < 2; ++kind) {
          const double climate = s.high_mean + s.swing * season - (kind == 1 ? kLowBelowHigh : 0.0);
          const double actual = std::round((climate + 3.0 * gauss(rng)) * 10.0) / 10.0;
          Event e;
          e.slug = slug_of(s, kind, date::year_month_day(day));
          e.target = target;
          e.station = &s;
          e.kind = kind;
          e.buckets = buckets_around(to_unit(climate, s.fahrenheit), s.fahrenheit);
          for (int lead = 1; lead <= kLeads; ++lead) {
            // Fetched at 06:00 local on the lead's day.
            const auto fetched =
                date::make_zoned(
                    zone, date::local_days((day - date::days(lead)).time_since_epoch()) + 6h +
                              std::chrono::minutes(kind * 7))
                    .get_sys_time();
            const std::string ts = store::format_timestamp(clock::WallTime(fetched));
            batch.run(ts, s.code, target, kind_name(kind));
            e.batch[lead] = sqlite3_last_insert_rowid(db);
            const double error_sd = 1.2 + 0.6 * lead;
            const double centre = actual + error_sd * gauss(rng);
            double sum = 0.0, sum2 = 0.0;
            std::size_t n = 0;
            for (const char* model : kModels) {
              const double model_centre = centre + 0.5 * gauss(rng);
              std::vector<double> members;
              members.reserve(kMembers);
              for (int m = 0; m < kMembers; ++m) {
                const double x = model_centre + (0.9 + 0.3 * lead) * gauss(rng);
                members.push_back(std::round(x * 10.0) / 10.0);
                sum += members.back();
                sum2 += members.back() * members.back();
                ++n;
              }
              const std::string json = nlohmann::json(members).dump();
              forecast.run(ts, s.code, target, kind_name(kind), model, json, e.batch[lead]);
            }
            const double mean = sum / static_cast<double>(n);
            const double spread = std::sqrt(std::max(0.0, sum2 / n - mean * mean));
            observation.run(s.code, kind_name(kind), lead, target, mean, spread, actual,
                            mean - actual, store::format_timestamp(clock::WallTime(day + 30h)));
            e.forecast[lead] = to_unit(mean, s.fahrenheit);
            e.spread[lead] = (s.fahrenheit ? 1.8 : 1.0) * std::hypot(spread, 0.8);
          }
          const double settled = to_unit(actual, s.fahrenheit);
          const double rounded = std::round(settled);
          std::string winner;
          for (const Bucket& b : e.buckets) {
            if (rounded >= b.lo && rounded < b.hi) winner = b.label;
          }
          settlement.run(e.slug, s.city, kind_name(kind), target, winner,
                         store::format_timestamp(clock::WallTime(day + 32h)));
          events.push_back(std::move(e));
        }
      }
    }

    // The scans, in time order as a live run writes them: every kScanEvery from three days
    // before the first target day, each scanning the events at leads 1 and 2 in the local
    // date of their station.
    const auto first_scan = kFirstDay - date::days(3) + 3h;
    const auto last_scan = kFirstDay + date::days(kDays);
    for (auto at = date::sys_seconds(first_scan); at < last_scan; at += kScanEvery) {
      const std::string ts = store::format_timestamp(clock::WallTime(at));
      for (std::size_t si = 0; si < kStations.size(); ++si) {
        const StationSpec& s = kStations[si];
        const auto* zone = date::locate_zone(s.zone);
        const auto local = date::floor<date::days>(zone->to_local(at));
        for (int lead = 1; lead <= kLeads; ++lead) {
          const int d =
              (date::sys_days(local.time_since_epoch()) + date::days(lead) - kFirstDay).count();
          if (d < 0 || d >= kDays) continue;
          for (int kind = 0; kind < 2; ++kind) {
            const std::size_t index = (static_cast<std::size_t>(d) * kStations.size() + si) * 2 +
                                      static_cast<std::size_t>(kind);
            const Event& e = events[index];
            const double mean = e.forecast[lead];
            const double sd = e.spread[lead];
            const auto raw = bucket_probs(e.buckets, mean + 0.4 * gauss(rng), sd * 0.8);
            const auto corr = bucket_probs(e.buckets, mean, sd);
            const auto family = bucket_probs(e.buckets, mean + 0.2 * gauss(rng), sd * 0.9);
            const auto family_corr = bucket_probs(e.buckets, mean, sd * 1.05);
            const auto fair =
                bucket_probs(e.buckets, mean + 0.6 * gauss(rng), sd * (1.1 + 0.1 * lead));
            for (std::size_t b = 0; b < e.buckets.size(); ++b) {
              const double mid = std::clamp(std::round(fair[b] * 1.04 * 100.0) / 100.0, 0.01, 0.99);
              const double bid = std::max(0.001, mid - 0.01);
              const double ask = std::min(0.999, mid + 0.01);
              snapshot.run(ts, e.slug, s.city, kind_name(e.kind), e.target, e.buckets[b].label,
                           std::to_string(600000 + index * 16 + b), bid, ask, 150.0, 90.0, raw[b],
                           corr[b], family[b], family_corr[b], e.batch[lead], family_corr[b] - ask);
            }
          }
        }
      }
    }
  }
  exec(db, "COMMIT");
  exec(db, "ANALYZE");
  sqlite3_close(db);
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::size_t count_rows(const std::filesystem::path& file, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  std::size_t n = 0;
  if (sqlite3_step(st) == SQLITE_ROW) n = static_cast<std::size_t>(sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

const Ledger& year_ledger() {
  static const Ledger ledger = [] {
    Ledger l;
    l.db = ledger_file("year.db");
    l.config = ledger_file("korrin.toml");
    std::string stations = "# The stations of the generated year.\n";
    for (const StationSpec& s : kStations) {
      stations += fmt::format(
          "\n[[station]]\ncode = \"{}\"\ncity = \"{}\"\nlatitude = 0.0\nlongitude = 0.0\n"
          "timezone = \"{}\"\n",
          s.code, s.city, s.zone);
    }
    write_text(ledger_file("stations.toml"), stations);
    write_text(l.config, R"(edge_threshold = 0.08
kelly_fraction = 0.25
bankroll_usd = 1000.0
max_stake_usd = 25.0
max_open_exposure_usd = 400.0
priority_edge_cap = 0.2
max_open_orders_per_event = 2
edge_cap = 0.3
min_entry_price = 0.1
enable_yes = false
enable_trend_entries = false
min_liquidity = 1000.0
skip_same_day = true
cities = []
cities_blacklist = []
models = ["ecmwf_ifs025", "ecmwf_aifs025", "gfs_seamless", "icon_seamless"]
deterministic_models = []
spread_factor = 1.2
scan_interval_min = 15
forecast_ttl_min = 60
db_path = "year.db"
stations_path = "stations.toml"
)");
    const auto start = std::chrono::steady_clock::now();
    const bool reused = std::filesystem::exists(l.db);
    if (!reused) generate(l.db);
    l.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    l.snapshots = count_rows(l.db, "SELECT COUNT(*) FROM snapshots");
    l.events = count_rows(l.db, "SELECT COUNT(*) FROM settlements");
    l.batches = count_rows(l.db, "SELECT COUNT(*) FROM forecast_batches");
    std::fprintf(stderr,
                 "%s %zu snapshots, %zu settled events, %zu forecast batches in %.1f s "
                 "(%.0f MB)\n",
                 reused ? "reused" : "generated", l.snapshots, l.events, l.batches, l.seconds,
                 static_cast<double>(std::filesystem::file_size(l.db)) / 1e6);
    return l;
  }();
  return ledger;
}

// What the command loads before it reads: configuration, stations and the ledger.
struct Opened {
  Configuration configuration;
  Stations stations;
  store::Store store;
};

Opened open_year() {
  const Ledger& l = year_ledger();
  auto configuration = must(load_configuration(l.config));
  auto stations = must(Stations::load(ledger_file("stations.toml")));
  auto store = must(store::Store::open_read_only(l.db.string(), /*map_file=*/true));
  return {std::move(configuration), std::move(stations), std::move(store)};
}

void set_counters(benchmark::State& state, const VerifyInputs& inputs) {
  state.counters["snapshots"] = static_cast<double>(year_ledger().snapshots);
  state.counters["events"] = static_cast<double>(inputs.events);
  state.counters["cases"] = static_cast<double>(inputs.cases.size());
  state.counters["ensemble_cases"] = static_cast<double>(inputs.ensemble_cases);
}

// The year's cases, the ensemble ones held too: computing is timed apart from reading.
struct YearInputs {
  VerifyInputs inputs;
  std::vector<verify::EnsembleCase> ensembles;
};

const YearInputs& year_inputs() {
  static const YearInputs year = [] {
    Opened o = open_year();
    YearInputs y;
    y.inputs = must(read_verify_inputs(
        o.store, o.stations, o.configuration.config, o.configuration.settings.bias_max_age_days,
        VerifyRange{}, [&](const verify::EnsembleCase& c) { y.ensembles.push_back(c); }));
    return y;
  }();
  return year;
}

const verify::Report& year_report() {
  static const verify::Report report =
      verify::verify(year_inputs().inputs.cases, year_inputs().ensembles, verify::GroupBy::Lead);
  return report;
}

// ---- Benchmarks ----

void BM_ReadInputs(benchmark::State& state) {
  Opened o = open_year();
  VerifyInputs last;
  for (auto _ : state) {
    last = must(read_verify_inputs(
        o.store, o.stations, o.configuration.config, o.configuration.settings.bias_max_age_days,
        VerifyRange{},
        [](const verify::EnsembleCase& c) { benchmark::DoNotOptimize(c.raw.data()); }));
    benchmark::DoNotOptimize(last);
  }
  set_counters(state, last);
}
BENCHMARK(BM_ReadInputs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Verify(benchmark::State& state) {
  const YearInputs& year = year_inputs();
  for (auto _ : state) {
    verify::Report report =
        verify::verify(year.inputs.cases, year.ensembles, verify::GroupBy::Lead);
    benchmark::DoNotOptimize(report);
  }
  set_counters(state, year.inputs);
}
BENCHMARK(BM_Verify)->Unit(benchmark::kMillisecond)->UseRealTime();

// Writes nothing: the JSON is built and dumped, then dropped.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

void BM_RunVerify(benchmark::State& state) {
  const Ledger& l = year_ledger();
  NullBuffer sink;
  std::ostream out(&sink);
  VerifyOptions options;
  options.format = VerifyFormat::Json;
  for (auto _ : state) {
    if (run_verify(l.config, options, out, std::cerr) != 0) state.SkipWithError("verify failed");
  }
  set_counters(state, year_inputs().inputs);
}
BENCHMARK(BM_RunVerify)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Section(benchmark::State& state) {
  const verify::Report& report = year_report();
  std::size_t bytes = 0;
  for (auto _ : state) {
    web::Html html = web::verification_section(report);
    bytes = html.str().size();
    benchmark::DoNotOptimize(html);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  set_counters(state, year_inputs().inputs);
}
BENCHMARK(BM_Section)->Unit(benchmark::kMillisecond);

// The statements a page would run to learn whether a cached report still holds: new
// settlements, observations or biases change it.
void BM_LedgerChanged(benchmark::State& state) {
  const Ledger& l = year_ledger();
  sqlite3* db = nullptr;
  sqlite3_open_v2(l.db.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  const char* sql[] = {
      "SELECT MAX(id), COUNT(*) FROM settlements",
      "SELECT COUNT(*), MAX(verified_ts) FROM calibration_observations",
      "SELECT MAX(updated_ts) FROM station_lead_bias",
      "SELECT MAX(updated_ts) FROM station_bias",
  };
  std::vector<sqlite3_stmt*> statements;
  for (const char* s : sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, s, -1, &st, nullptr);
    statements.push_back(st);
  }
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (sqlite3_stmt* st : statements) {
      if (sqlite3_step(st) == SQLITE_ROW) sum += sqlite3_column_int64(st, 0);
      sqlite3_reset(st);
    }
    benchmark::DoNotOptimize(sum);
  }
  for (sqlite3_stmt* st : statements) sqlite3_finalize(st);
  sqlite3_close(db);
}
BENCHMARK(BM_LedgerChanged)->Unit(benchmark::kMicrosecond);

// The parts of reading through the Store: the snapshots walked with nothing done,
// and every forecast batch's header and ensembles.
void BM_StoreSnapshots(benchmark::State& state) {
  Opened o = open_year();
  std::size_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    must(o.store.each_snapshot([&](const store::VerifySnapshot&) { ++rows; }));
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_StoreSnapshots)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StoreEnsembles(benchmark::State& state) {
  Opened o = open_year();
  std::size_t members = 0;
  for (auto _ : state) {
    members = 0;
    const auto headers = must(o.store.forecast_batch_headers("0001-01-01", "9999-12-31"));
    for (const auto& h : headers) {
      for (const auto& e : must(o.store.forecast_batch_ensembles(h.id)))
        members += e.members.size();
    }
  }
  state.counters["members"] = static_cast<double>(members);
}
BENCHMARK(BM_StoreEnsembles)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of reading: the snapshots stepped by a bare statement, every column read.
void BM_BareSnapshotRows(benchmark::State& state) {
  const Ledger& l = year_ledger();
  sqlite3* db = nullptr;
  sqlite3_open_v2(l.db.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(
      db,
      "SELECT event_slug, bucket, ts, best_bid, best_ask, model_prob, model_prob_corr, "
      "model_prob_family, model_prob_family_corr, forecast_batch_id "
      "FROM snapshots NOT INDEXED ORDER BY id",
      -1, &st, nullptr);
  std::size_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    double sum = 0.0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(st, 0));
      benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
      benchmark::DoNotOptimize(sqlite3_column_text(st, 2));
      for (int c = 3; c < 9; ++c) sum += sqlite3_column_double(st, c);
      sum += static_cast<double>(sqlite3_column_int64(st, 9));
      ++rows;
    }
    benchmark::DoNotOptimize(sum);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_BareSnapshotRows)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of the ensembles: every stored member list stepped and parsed as JSON.
void BM_BareMemberRows(benchmark::State& state) {
  const Ledger& l = year_ledger();
  sqlite3* db = nullptr;
  sqlite3_open_v2(l.db.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT members_json FROM forecasts", -1, &st, nullptr);
  std::size_t members = 0;
  for (auto _ : state) {
    members = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      const auto json = nlohmann::json::parse(text, nullptr, false);
      members += json.size();
    }
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.counters["members"] = static_cast<double>(members);
}
BENCHMARK(BM_BareMemberRows)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korrin::driver
