// The scan cycle end to end on a real ledger file, with the outside world (listing, forecast
// service, fee parameters, observations) served by a recorded double; and the live sources
// against a loopback HTTP server.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "commands/report_command.h"
#include "jobs/analyze.h"
#include "jobs/scan.h"
#include "korrin/log.h"
#include "run/scan_loop.h"
#include "sources/live_sources.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace korrin::driver {
namespace {

using store::testing::RawDb;
using store::testing::TempDir;

constexpr const char* kStationLink = "https://www.wunderground.com/history/daily/xx/TEST";

// Ten members per hour, constant over the day: daily highs 20 (x7), 21 (x2), 22.
std::string forecast_body(date::year_month_day day) {
  const double members[] = {20, 20, 20, 20, 20, 20, 20, 21, 21, 22};
  nlohmann::json hourly;
  auto& times = hourly["time"] = nlohmann::json::array();
  for (int d = -1; d <= 1; ++d) {
    const auto date = date::year_month_day(date::sys_days(day) + date::days(d));
    for (int h = 0; h < 24; ++h) {
      times.push_back(fmt::format("{}T{:02}:00", date::format("%F", date::sys_days(date)), h));
    }
  }
  for (int m = 0; m < 10; ++m) {
    const std::string key =
        m == 0 ? "temperature_2m" : fmt::format("temperature_2m_member{:02}", m);
    hourly[key] = std::vector<double>(times.size(), members[m]);
  }
  return nlohmann::json{{"utc_offset_seconds", 0}, {"hourly", hourly}}.dump();
}

nlohmann::json market(const std::string& id, const std::string& label, double bid, double ask) {
  return {{"conditionId", id},
          {"groupItemTitle", label},
          {"bestBid", bid},
          {"bestAsk", ask},
          {"description", std::string("Resolves by ") + kStationLink},
          {"clobTokenIds", nlohmann::json::array({id + "-yes", id + "-no"}).dump()}};
}

// An event of July `day`, 2026.
nlohmann::json event(const std::string& slug, const std::string& city, int day,
                     nlohmann::json markets, const char* station = kStationLink) {
  for (auto& m : markets) m["description"] = std::string("Resolves by ") + station;
  return {{"slug", slug},
          {"title", fmt::format("Highest temperature in {} on July {}?", city, day)},
          {"endDate", fmt::format("2026-07-{:02}T12:00:00Z", day)},
          {"liquidity", 500},
          {"markets", std::move(markets)}};
}

// The recorded outside world.
class RecordedSources : public Sources {
 public:
  nlohmann::json listing_json;
  std::optional<std::string> listing_text;            // served instead of listing_json when set
  std::map<std::string, clob::FeeDetails> fee_table;  // a missing market fails its lookup
  std::optional<Error> forecast_error;
  std::optional<std::string> forecast_override;  // served instead of forecast_body when set
  std::string observations_body = "[]";
  int forecast_calls = 0;
  std::function<void()> on_listing;  // runs at each read of the listing (it may throw)

  Result<Body> listing() override {
    if (on_listing) on_listing();
    return text_body(listing_text ? *listing_text : listing_json.dump());
  }
  Result<Body> forecast(const Station&, const std::vector<std::string>&,
                        date::year_month_day day) override {
    ++forecast_calls;
    if (forecast_error) return tl::unexpected(*forecast_error);
    if (forecast_override) return text_body(*forecast_override);
    return text_body(forecast_body(day));
  }
  Result<clob::FeeDetails> fees(const gamma::BucketMarket& m) override {
    auto it = fee_table.find(m.market_id);
    if (it == fee_table.end()) return tl::unexpected(Error::http(500, "fee service error"));
    return it->second;
  }
  Result<Body> observations(const Station&) override { return text_body(observations_body); }
  BookRequests book_requests;  // what each book snapshot reports having asked
  BookRequests prepare_books(const std::vector<std::string>&) override { return book_requests; }
};

constexpr const char* kConfig = R"(
edge_threshold = 0.08
kelly_fraction = 0.25
bankroll_usd = 1000
max_stake_usd = 50
max_open_exposure_usd = 80
max_open_orders_per_event = 1
min_liquidity = 100
scan_interval_min = 10
forecast_ttl_min = 60
spread_factor = 1.0
models = ["m1"]
cities = []
cities_blacklist = ["Nowhere"]
db_path = "ledger.db"
stations_path = "stations.toml"
)";

class ScanTest : public ::testing::Test {
 protected:
  ScanTest()
      : clock(*store::parse_timestamp("2026-07-01T12:00:00Z")),
        scoped(clock),
        config(*config::parse_config(kConfig)),
        stations(
            *Stations::parse("[[station]]\ncode='TEST'\ncity='Testville'\nlatitude=1\nlongitude=2\n"
                             "timezone='UTC'\n",
                             "stations.toml")),
        path(dir.file("ledger.db")),
        store(*store::Store::open(path)),
        cache(config.forecast_ttl_min) {
    sources.listing_json = nlohmann::json::array({
        event("a", "Testville", 2,
              {market("a-19", "19°C or below", 0.15, 0.17), market("a-20", "20°C", 0.55, 0.60),
               market("a-21", "21°C", 0.40, 0.45), market("a-22", "22°C or above", 0.05, 0.08)}),
        event("b", "Testville", 3, {market("b-21", "21°C", 0.40, 0.45)}),
        event("c", "Testville", 2, {market("c-22", "22°C or above", 0.19, 0.25)}),
        event("d", "Testville", 2, {market("d-19", "19°C or below", 0.15, 0.17)}),
        event("f", "Nowhere", 2, {market("f-19", "19°C or below", 0.15, 0.17)}),
        event("g", "Testville", 1, {market("g-20", "20°C", 0.15, 0.17)}),
        event("h", "Testville", 2, {market("h-19", "19°C or below", 0.15, 0.17)},
              "https://www.wunderground.com/history/daily/xx/ZZZZ"),
    });
    for (const char* id : {"a-19", "a-20", "a-21", "a-22", "d-19", "g-20"}) {
      sources.fee_table[id] = clob::FeeDetails{0.0, 1, false};
    }
    // At price 0.81 this fee takes 0.0385 of the 0.09 edge, leaving less than the threshold.
    sources.fee_table["c-22"] = clob::FeeDetails{0.25, 1, false};
  }

  Context context() { return Context{config, settings, stations, store, sources, cache}; }
  ScanReport scan() {
    Context c = context();
    auto report = scan_cycle(c);
    EXPECT_TRUE(report) << report.error().message;
    return report ? *report : ScanReport{};
  }

  TempDir dir;
  clock::ManualClock clock;
  clock::ScopedClock scoped;
  config::Config config;
  DriverSettings settings;
  Stations stations;
  std::string path;
  store::Store store;
  openmeteo::ForecastCache cache;
  RecordedSources sources;
};

TEST_F(ScanTest, BooksRankedCandidatesUnderTheCapsAndCountsTheFunnel) {
  korrin::log::CapturingSink logs;
  const ScanReport first = scan();
  // f (city), g (same day) and h (unknown station) are refused; a, b, c, d are priced.
  EXPECT_EQ(first.events_listed, 7u);
  EXPECT_EQ(first.events_priced, 4u);
  EXPECT_EQ(first.events_skipped, 3u);
  EXPECT_EQ(first.snapshots, 7u);
  // One request per station and date: July 2 serves a, c and d, July 3 serves b.
  EXPECT_EQ(sources.forecast_calls, 2);
  EXPECT_EQ(cache.stats().fresh_fetches, 2u);
  EXPECT_EQ(cache.stats().memory_hits, 2u);
  // Candidates (all NO): a-19 0.15, d-19 0.15, c-22 0.09 in the preferred band, then a-21 0.2
  // and b-21 0.2. a-19 is booked for 50; d-19 would bring the exposure to 100 > 80; c-22 loses
  // its edge to the fee; a-21 meets a's cap of one order; b-21's fee lookup fails.
  paper::Funnel want;
  want.candidate_count = 5;
  want.priority_candidate_count = 3;
  want.event_cap_skipped = 1;
  want.fee_lookup_failed = 1;
  want.fee_gate_skipped = 1;
  want.exposure_cap_skipped = 1;
  want.new_orders = 1;
  EXPECT_EQ(first.funnel, want);

  RawDb db(path);
  EXPECT_EQ(db.rows("SELECT market_id, side, price, usd, round(shares, 4), model_prob, "
                    "forecast_batch_id IS NOT NULL FROM paper_orders"),
            (std::vector<std::vector<std::string>>{
                {"a-19", "NO", "0.85", "50.0", "58.8235", "1.0", "1"}}));
  EXPECT_EQ(db.rows("SELECT bucket, model_prob, model_prob_family_corr, signal_side, "
                    "round(edge, 4), signal_price, quote_source FROM snapshots "
                    "WHERE event_slug = 'a' ORDER BY id"),
            (std::vector<std::vector<std::string>>{
                {"19°C or below", "0.0", "0.0", "NO", "0.15", "0.85", "gamma"},
                {"20°C", "0.7", "0.7", "NULL", "NULL", "NULL", "gamma"},
                {"21°C", "0.2", "0.2", "NO", "0.2", "0.6", "gamma"},
                {"22°C or above", "0.1", "0.1", "NULL", "NULL", "NULL", "gamma"}}));
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM forecast_batches"), 2);
  EXPECT_EQ(db.integer("SELECT new_orders FROM paper_cycles"), 1);
  bool unknown_station_logged = false;
  std::vector<std::vector<korrin::log::Field>> skipped;  // the fields of each "event skipped"
  for (const auto& e : logs.events()) {
    if (e.level == korrin::log::Level::Error && e.message.find("station") != std::string::npos) {
      unknown_station_logged = true;
    }
    if (e.message == "event skipped") {
      EXPECT_EQ(e.level, korrin::log::Level::Debug);
      skipped.push_back(e.fields);
    }
  }
  EXPECT_TRUE(unknown_station_logged);
  // Each skipped event once, in listing order, with its reason; the cycle counts them by reason.
  using F = korrin::log::Field;
  EXPECT_EQ(skipped, (std::vector<std::vector<F>>{
                         {{"event", "f"}, {"reason", "city filter"}, {"detail", "Nowhere"}},
                         {{"event", "g"}, {"reason", "same day"}, {"detail", "2026-07-01"}},
                         {{"event", "h"}, {"reason", "station not in table"}, {"detail", "ZZZZ"}},
                     }));
  SkipCounts skips{};
  skips[static_cast<std::size_t>(SkipReason::CityFilter)] = 1;
  skips[static_cast<std::size_t>(SkipReason::SameDay)] = 1;
  skips[static_cast<std::size_t>(SkipReason::UnknownStation)] = 1;
  EXPECT_EQ(first.skips, skips);
  EXPECT_FALSE(first.failure);
  EXPECT_EQ(format_scan_report(first),
            "priced 4 of 7 events (3 skipped: city filter 1, station not in table 1, same day 1), "
            "7 snapshots, 1 new order");
  // The INFO line of the cycle carries the counts of the reasons met.
  const auto events = logs.events();
  const auto cycle = std::find_if(events.rbegin(), events.rend(),
                                  [](const auto& e) { return e.message == "scan cycle"; });
  ASSERT_NE(cycle, events.rend());
  std::vector<F> counts(cycle->fields.begin(), cycle->fields.begin() + 6);
  EXPECT_EQ(counts, (std::vector<F>{{"listed", "7"},
                                    {"priced", "4"},
                                    {"skipped", "3"},
                                    {"skipped_city_filter", "1"},
                                    {"skipped_station_not_in_table", "1"},
                                    {"skipped_same_day", "1"}}));
  // The sources met, for the dashboard: b-21's fee lookup failed after a-19's succeeded.
  const auto health = db.rows(
      "SELECT source, last_success_ts IS NOT NULL, last_failure_ts IS NOT NULL, "
      "last_failure_reason FROM source_health ORDER BY source");
  EXPECT_EQ(health, (std::vector<std::vector<std::string>>{{"fees", "1", "1", "fee service error"},
                                                           {"forecast", "1", "0", ""},
                                                           {"listing", "1", "0", ""}}));

  // Ten minutes later the same listing books nothing twice; forecasts come from the cache.
  clock.advance(std::chrono::minutes(10));
  const ScanReport second = scan();
  EXPECT_EQ(sources.forecast_calls, 2);
  EXPECT_EQ(second.funnel.duplicate_skipped, 1u);
  EXPECT_EQ(second.funnel.new_orders, 0u);
  EXPECT_EQ(second.funnel.exposure_cap_skipped, 1u);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM paper_orders"), 1);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM snapshots"), 14);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM paper_cycles"), 2);
}

TEST_F(ScanTest, ASettledOrClosedOrderIsNeverEnteredAgainNorTakesRoom) {
  scan();  // books NO on a-19 for 50; d-19 does not fit the exposure cap of 80
  RawDb db(path);
  const auto id_of = [&](const char* market) {
    return db.integer(fmt::format("SELECT id FROM paper_orders WHERE market_id = '{}'", market));
  };
  // a-19 settles: it stays a duplicate, and its freed stake lets d-19 in (a-21, free of a's
  // cap now, then meets the exposure cap).
  ASSERT_TRUE(store.settle_order(store::Ledger::Paper, id_of("a-19"), 8.82));
  clock.advance(std::chrono::minutes(10));
  const ScanReport after_settle = scan();
  EXPECT_EQ(after_settle.funnel.duplicate_skipped, 1u);
  EXPECT_EQ(after_settle.funnel.new_orders, 1u);
  EXPECT_EQ(after_settle.funnel.exposure_cap_skipped, 1u);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM paper_orders"), 2);
  // d-19 closes early: a-19 and d-19 are duplicates, a-21 takes the room.
  ASSERT_TRUE(store.close_order(id_of("d-19"), 0.9, 2.9, 0.0));
  clock.advance(std::chrono::minutes(10));
  const ScanReport after_close = scan();
  EXPECT_EQ(after_close.funnel.duplicate_skipped, 2u);
  EXPECT_EQ(after_close.funnel.new_orders, 1u);
  EXPECT_EQ(db.rows("SELECT market_id, status FROM paper_orders ORDER BY id"),
            (std::vector<std::vector<std::string>>{
                {"a-19", "settled"}, {"d-19", "closed"}, {"a-21", "open"}}));
  // The funnel adds up to the ledger.
  EXPECT_EQ(db.integer("SELECT SUM(new_orders) FROM paper_cycles"), 3);
}

TEST_F(ScanTest, ServesExpiredForecastsWhenTheServiceRefusesAndRestoresStoredOnes) {
  scan();
  clock.advance(std::chrono::minutes(61));
  sources.forecast_error = Error::http(429, "rate limited");
  const ScanReport stale = scan();
  EXPECT_EQ(stale.snapshots, 7u);
  // One refused request pauses the others of the cycle; every event is served its expired
  // forecast (a, c and d share one key).
  EXPECT_EQ(sources.forecast_calls, 3);
  EXPECT_EQ(cache.stats().rate_limits, 1u);
  EXPECT_EQ(cache.stats().stale_fallbacks, 4u);

  // A restarted process restores the stored batches instead of fetching.
  sources.forecast_error.reset();
  openmeteo::ForecastCache restarted(config.forecast_ttl_min);
  clock.set(*store::parse_timestamp("2026-07-01T13:05:00Z"));
  Context c{config, settings, stations, store, sources, restarted};
  const int calls = sources.forecast_calls;
  ASSERT_TRUE(scan_cycle(c));
  EXPECT_EQ(restarted.stats().durable_hydrations, 2u);
  EXPECT_EQ(sources.forecast_calls, calls + 2);  // restored but older than the ttl: refetched

  // Without any forecast each event is skipped, and the cycle, which priced nothing because
  // of it, failed as a job: its writes are made all the same.
  sources.forecast_error = Error::unavailable("network down");
  openmeteo::ForecastCache empty(config.forecast_ttl_min);
  TempDir other;
  auto fresh = *store::Store::open(other.file("other.db"));
  Context bare{config, settings, stations, fresh, sources, empty};
  auto report = scan_cycle(bare);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->events_priced, 0u);
  EXPECT_EQ(report->events_skipped, 7u);
  EXPECT_EQ(report->skips[static_cast<std::size_t>(SkipReason::NoForecast)], 4u);
  ASSERT_TRUE(report->failure);
  EXPECT_EQ(report->failure->message, "forecast service failed for 4 of 4 events: network down");
  EXPECT_EQ(scan_outcome(*report).error(), *report->failure);
  RawDb raw(other.file("other.db"));
  EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM paper_cycles"), 1);
  EXPECT_EQ(raw.rows("SELECT source, last_success_ts, last_failure_ts, last_failure_reason "
                     "FROM source_health WHERE source = 'forecast'"),
            (std::vector<std::vector<std::string>>{
                {"forecast", "NULL", "2026-07-01T13:05:00+00:00", "network down"}}));
}

// A cycle that priced nothing is a failed job only when a source failed it: the reasons that
// are choices or facts of the events leave it done, whatever their count.
TEST_F(ScanTest, PricingNothingFailsTheCycleOnlyWhenTheForecastSourceFailedIt) {
  // The fixture's forecast of July 2 (it covers July 1 to 3) with every series named as
  // model m1's: a request for m1 and m2 finds no m2 in it.
  nlohmann::json only_m1 = nlohmann::json::parse(forecast_body(date::year{2026} / 7 / 2));
  nlohmann::json renamed = {{"time", only_m1["hourly"]["time"]}};
  for (const auto& [key, series] : only_m1["hourly"].items()) {
    if (key != "time") renamed[key + "_m1"] = series;
  }
  only_m1["hourly"] = renamed;
  struct Case {
    const char* name;
    std::string forecast;  // the body every forecast request gets; empty: the fixture's own
    std::vector<std::string> models;
    std::vector<std::string> cities_blacklist;
    SkipReason reason;    // of the events that ask for a forecast, or of all
    const char* failure;  // absent: done
  };
  const Case cases[] = {
      {"filtered out", "", {"m1"}, {"Testville", "Nowhere"}, SkipReason::CityFilter, nullptr},
      {"unreadable answer",
       "not json",
       {"m1"},
       {"Nowhere"},
       SkipReason::Unreadable,
       "forecast service failed for 4 of 4 events: unusable forecast response: ensemble "
       "response is not JSON"},
      {"a required model missing",
       only_m1.dump(),
       {"m1", "m2"},
       {"Nowhere"},
       SkipReason::ModelMissing,
       "forecast service failed for 4 of 4 events: forecast lacks required models: m2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config.models = c.models;
    config.cities_blacklist = c.cities_blacklist;
    sources.forecast_override = c.forecast.empty() ? std::nullopt : std::optional(c.forecast);
    openmeteo::ForecastCache empty(config.forecast_ttl_min);
    Context ctx{config, settings, stations, store, sources, empty};
    const auto report = scan_cycle(ctx);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->events_priced, 0u);
    EXPECT_GE(report->skips[static_cast<std::size_t>(c.reason)], 4u);
    if (c.failure == nullptr) {
      EXPECT_FALSE(report->failure);
    } else {
      ASSERT_TRUE(report->failure);
      EXPECT_EQ(report->failure->message.substr(0, std::string(c.failure).size()), c.failure);
    }
  }
}

TEST_F(ScanTest, TrendEntriesAndReversalExitsInTheirOwnLedgers) {
  // Mid history of a's 20°C: 0.40 three hours ago, 0.50 an hour ago, 0.55 half an hour ago;
  // the listing now quotes 0.55/0.60 (mid 0.575): rising on every horizon -> YES.
  const auto now = clock.utc_now();
  for (const auto& [minutes, bid, ask] :
       {std::tuple{180, 0.39, 0.41}, std::tuple{60, 0.49, 0.51}, std::tuple{30, 0.54, 0.56}}) {
    clock.set(now - std::chrono::minutes(minutes));
    auto s = store::testing::StoreTest::snapshot("a", "20°C", bid, ask);
    ASSERT_TRUE(store.insert_snapshot(s));
  }
  clock.set(now);
  const ScanReport entry = scan();
  EXPECT_EQ(entry.shadow_entries, 1u);
  EXPECT_EQ(entry.experiment_entries, 1u);
  RawDb db(path);
  // Five dollars at the ask of 0.60 without fee.
  EXPECT_EQ(
      db.rows("SELECT policy, market_id, side, price, round(shares, 4), usd FROM "
              "shadow_orders"),
      (std::vector<std::vector<std::string>>{{"shadow_c", "a-20", "YES", "0.6", "8.3333", "5.0"}}));
  EXPECT_EQ(db.integer("SELECT cycle_no FROM experiment_orders"), 1);

  // Ten minutes later the price falls to 0.35/0.40: the 30- and 60-minute moves reverse YES.
  clock.advance(std::chrono::minutes(10));
  sources.listing_json[0]["markets"][1]["bestBid"] = 0.35;
  sources.listing_json[0]["markets"][1]["bestAsk"] = 0.40;
  const ScanReport exit = scan();
  EXPECT_EQ(exit.shadow_exits, 1u);
  EXPECT_EQ(exit.experiment_exits, 1u);
  EXPECT_EQ(
      db.rows("SELECT status, exit_price, round(pnl, 4), exit_reason FROM shadow_orders"),
      (std::vector<std::vector<std::string>>{{"closed", "0.35", "-2.0833", "trend_reversal"}}));
  EXPECT_EQ(db.text("SELECT status FROM experiment_orders"), "closed");
}

TEST_F(ScanTest, AMarketThatNoLongerTradesIsSnapshottedButNeverEntered) {
  // a-20 trends up (as in the test above) but takes no orders; a-19, the best NO candidate,
  // is closed: d-19 takes its place.
  const auto now = clock.utc_now();
  for (const auto& [minutes, bid, ask] :
       {std::tuple{180, 0.39, 0.41}, std::tuple{60, 0.49, 0.51}, std::tuple{30, 0.54, 0.56}}) {
    clock.set(now - std::chrono::minutes(minutes));
    ASSERT_TRUE(store.insert_snapshot(store::testing::StoreTest::snapshot("a", "20°C", bid, ask)));
  }
  clock.set(now);
  auto& markets = sources.listing_json[0]["markets"];
  markets[0]["closed"] = true;
  markets[1]["acceptingOrders"] = false;
  const ScanReport first = scan();
  EXPECT_EQ(first.snapshots, 7u);
  EXPECT_EQ(first.funnel.candidate_count, 4u);
  EXPECT_EQ(first.shadow_entries, 0u);
  EXPECT_EQ(first.experiment_entries, 0u);
  RawDb db(path);
  EXPECT_EQ(db.rows("SELECT market_id FROM paper_orders"),
            (std::vector<std::vector<std::string>>{{"d-19"}}));
  EXPECT_EQ(db.rows("SELECT best_bid, signal_side, edge FROM snapshots WHERE market_id = 'a-19'"),
            (std::vector<std::vector<std::string>>{{"0.15", "NULL", "NULL"}}));

  // Open again, a-20 is entered; once it closes, the held position still exits on reversal.
  markets[1]["acceptingOrders"] = true;
  clock.advance(std::chrono::minutes(1));
  EXPECT_EQ(scan().shadow_entries, 1u);
  clock.advance(std::chrono::minutes(10));
  markets[1]["closed"] = true;
  markets[1]["bestBid"] = 0.35;
  markets[1]["bestAsk"] = 0.40;
  const ScanReport exit = scan();
  EXPECT_EQ(exit.shadow_exits, 1u);
  EXPECT_EQ(exit.shadow_entries, 0u);
  EXPECT_EQ(db.text("SELECT exit_reason FROM shadow_orders"), "trend_reversal");
}

TEST_F(ScanTest, KnockoutClosesPositionsWhoseBucketHasLost) {
  // g is today's event (not traded today); a YES 20°C order and a NO 21°C order are open.
  auto yes = store::testing::StoreTest::order("g", "g-20", edge::Side::Yes);
  yes.bucket = "20°C";
  auto no = store::testing::StoreTest::order("g", "g-21", edge::Side::No);
  no.bucket = "21°C";
  ASSERT_TRUE(store.insert_order(yes));
  ASSERT_TRUE(store.insert_order(no));
  // 11:00 UTC today: 20.6 °C observed, which settles as 21: the 20°C bucket can no longer win
  // a "highest" event, and 21°C is not yet decided.
  sources.observations_body = R"([{"obsTime": 1782903600, "temp": 20.6}])";
  const ScanReport report = scan();
  EXPECT_EQ(report.early_exits, 1u);
  RawDb db(path);
  EXPECT_EQ(db.rows("SELECT market_id, status, exit_price, pnl FROM paper_orders "
                    "WHERE event_slug = 'g' ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"g-20", "closed", "0.0", "-10.0"},
                                                   {"g-21", "open", "NULL", "NULL"}}));
}

TEST_F(ScanTest, HostileOutsideTextFailsTheCycleNotTheProcess) {
  // Observations that no double holds only postpone the early exits of an open position.
  ASSERT_TRUE(store.insert_order(store::testing::StoreTest::order("g", "g-20", edge::Side::Yes)));
  sources.observations_body = R"([{"obsTime": 1782903600, "temp": 1e999}])";
  // One of the two requests of the book snapshot failed: the listing quotes stand in.
  sources.book_requests = {2, 1, "HTTP status 502"};
  korrin::log::CapturingSink logs;
  const ScanReport report = scan();
  EXPECT_EQ(report.early_exits, 0u);
  bool postponed = false;
  for (const auto& e : logs.events()) {
    postponed |= e.message == "observations unavailable; early exits postponed";
  }
  EXPECT_TRUE(postponed);
  // A listing that is not readable JSON fails the cycle with an error naming it.
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"number too large", R"([{"slug": "x", "volume": 1e999}])",
       "event listing is not JSON: number overflow parsing '1e999'"},
      {"nested too deep", std::string(100'000, '[') + std::string(100'000, ']'),
       "event listing is not JSON: nested deeper than 64 levels"},
      {"not UTF-8", "[{\"slug\": \"\xff\"}]", "event listing is not JSON: parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sources.listing_text = c.text;
    Context ctx = context();
    const auto failed = scan_cycle(ctx);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message.substr(0, c.error.size()), c.error);
  }
  // A cycle that ended on its listing still wrote what it met of it, as it did of the books
  // and the observations before.
  RawDb db(path);
  EXPECT_EQ(db.rows("SELECT source, last_success_ts IS NOT NULL, substr(last_failure_reason, 1, "
                    "38) FROM source_health WHERE source IN ('books', 'listing', 'observations') "
                    "ORDER BY source"),
            (std::vector<std::vector<std::string>>{
                {"books", "0", "1 of 2 book requests failed: HTTP stat"},
                {"listing", "1", "event listing is not JSON: parse error"},
                {"observations", "0", "observations of TEST is not JSON: numb"}}));
}

// A fault of korrin's own met on some input (an exception escaping a cycle) fails that cycle
// as an error does: a loop logs it and runs the next cycle; one cycle reports it.
TEST_F(ScanTest, AnExceptionFailsItsCycleNotTheLoop) {
  config.scan_interval_min = 0;  // cycles a second apart
  std::stop_source stop;
  int listings = 0;
  sources.on_listing = [&] {
    if (++listings == 1) throw std::out_of_range("a fault met on some input");
    stop.request_stop();
  };
  korrin::log::CapturingSink logs;
  Context looping = context();
  looping.stop = stop.get_token();
  std::ostringstream err;
  EXPECT_EQ(scan_loop(looping, /*once=*/false, err), 0);
  EXPECT_EQ(listings, 2) << "the loop ran a cycle after the one that threw";
  std::vector<std::vector<korrin::log::Field>> failed;
  for (const auto& e : logs.events()) {
    if (e.message == "job failed") failed.push_back(e.fields);
  }
  EXPECT_EQ(failed,
            (std::vector<std::vector<korrin::log::Field>>{
                {{"job", "scan"},
                 {"reason", "scan cycle ended by an exception: a fault met on some input"}}}));

  listings = 0;
  Context once = context();
  EXPECT_NE(scan_loop(once, /*once=*/true, err), 0);
  EXPECT_NE(err.str().find("scan failed: scan cycle ended by an exception"), std::string::npos)
      << err.str();
}

TEST_F(ScanTest, AStoppedCycleWritesNothing) {
  std::stop_source stop;
  stop.request_stop();
  Context c = context();
  c.stop = stop.get_token();
  const auto report = scan_cycle(c);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message, "stopped before every event was priced");
  EXPECT_EQ(sources.forecast_calls, 0);
  RawDb db(path);
  for (const char* table : {"snapshots", "paper_orders", "paper_cycles", "forecast_batches"}) {
    EXPECT_EQ(db.integer(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
}

TEST_F(ScanTest, ReportPrintsAlignedEdgesWithoutWriting) {
  Context c = context();
  auto analysis = analyze(c, false);
  ASSERT_TRUE(analysis) << analysis.error().message;
  const std::string table = format_edges(*analysis);
  EXPECT_NE(table.find("Testville highest 2026-07-02  21°C           0.400  0.450  gamma   "
                       "0.200     0.200  0.200    -0.250   +0.200  NO 0.600 $50.00"),
            std::string::npos)
      << table;
  RawDb db(path);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM snapshots"), 0);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM forecast_batches"), 0);
}

// ---- Live sources ----

TEST(LiveSources, ReadTheServicesOverHttpWithTemplatesAndRateLimits) {
  httplib::Server server;
  std::string forecast_query;
  server.Get("/ensemble", [&](const httplib::Request& req, httplib::Response& res) {
    forecast_query =
        "models=" + req.get_param_value("models") + " timezone=" + req.get_param_value("timezone") +
        " hourly=" + req.get_param_value("hourly") + " lat=" + req.get_param_value("latitude");
    res.set_content("{}", "application/json");
  });
  server.Get("/fees/m1", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"rate": 0.05, "exponent": 1, "taker_only": true})", "application/json");
  });
  server.Get("/fees/bad", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"exponent": 1})", "application/json");
  });
  server.Get("/metar", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("ids") == "BUSY") {
      res.status = 429;
      return;
    }
    res.set_content("[" + req.get_param_value("ids") + "]", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  DriverSettings settings;
  settings.forecast = base + "/ensemble";
  settings.fees = base + "/fees/{market_id}";
  settings.observations_url = base + "/metar?ids={station}";
  LiveSources sources(settings);
  Station station{"KLGA", "New York City", 40.5, -73.5, "America/New_York", nullptr};
  ASSERT_TRUE(
      sources.forecast(station, {"ecmwf_ifs025", "gfs_seamless"}, date::year{2026} / 7 / 2));
  EXPECT_EQ(forecast_query,
            "models=ecmwf_ifs025,gfs_seamless timezone=GMT hourly=temperature_2m lat=40.5");
  gamma::BucketMarket m;
  m.market_id = "m1";
  EXPECT_EQ(sources.fees(m).value(), (clob::FeeDetails{0.05, 1, true}));
  m.market_id = "bad";
  EXPECT_FALSE(sources.fees(m));
  m.market_id = "missing";
  EXPECT_EQ(sources.fees(m).error().http_status, 404);
  EXPECT_EQ(*sources.observations(station).value().text, "[KLGA]");
  station.code = "BUSY";
  EXPECT_EQ(sources.observations(station).error().kind, ErrorKind::RateLimited);
  server.stop();
  thread.join();
  EXPECT_EQ(sources.observations(station).error().kind, ErrorKind::Unavailable);
}

TEST(LiveSources, FeeFileWithDefaultAndNoSourceIsAnError) {
  test_support::TempDir dir;
  DriverSettings settings;
  settings.fees =
      dir.write("fees.json", R"({"m1": {"rate": 0.02}, "default": {"rate": 0.07, "exponent": 1}})")
          .string();
  LiveSources sources(settings);
  gamma::BucketMarket m;
  m.market_id = "m1";
  EXPECT_EQ(sources.fees(m).value(), (clob::FeeDetails{0.02, 1, false}));
  m.market_id = "other";
  EXPECT_EQ(sources.fees(m).value(), (clob::FeeDetails{0.07, 1, false}));
  DriverSettings none;
  LiveSources without(none);
  EXPECT_FALSE(without.fees(m));
}

TEST(LiveSources, ForecastUrlCoversTheLocalDayAroundToday) {
  clock::ManualClock clock(*store::parse_timestamp("2026-07-01T12:00:00Z"));
  clock::ScopedClock scoped(clock);
  Station station{"X", "X", 1.5, 2.25, "UTC", nullptr};
  EXPECT_EQ(forecast_url("https://e/v1/ensemble", station, {"a", "b"}, date::year{2026} / 7 / 3),
            "https://e/v1/ensemble?latitude=1.5&longitude=2.25&hourly=temperature_2m&models=a%2Cb"
            "&timezone=GMT&past_days=0&forecast_days=4");
  EXPECT_NE(forecast_url("https://e", station, {"a"}, date::year{2026} / 6 / 29)
                .find("past_days=3&forecast_days=1"),
            std::string::npos);
}

}  // namespace
}  // namespace korrin::driver
