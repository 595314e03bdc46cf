// Settlement of resolved events over a real ledger file, with a recorded listing and
// recorded station observations standing in for the outside world.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "commands/settle_command.h"
#include "jobs/settle.h"
#include "korrin/config.h"
#include "korrin/log.h"
#include "korrin/metar.h"
#include "korrin/prob.h"
#include "sources/fetch.h"
#include "sources/live_sources.h"
#include "sources/observed.h"
#include "support/paths.h"
#include "support/program.h"
#include "support/recorded_sources.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace korrin::driver {
namespace {

using json = nlohmann::json;
using store::testing::must;
using test_support::kStations;
using test_support::RecordedSources;
using test_support::report;

// Runs the settlement job on made or recorded listings and station reports and checks what it
// books. `market` and `event` build a listing, SettleTest fills a ledger with orders and sets the
// time of each run, and the tests then read the report, the tables and the log. A closed event is
// settled by the venue's outcome flags when they name one winner, an open one by the observed
// extreme once the station's local day is over. What cannot be decided stays open for a later run.
// Two tests check the observations on their own, and the last one runs the command around the job.
clock::WallTime at(const std::string& utc) { return test_support::utc_instant(utc); }

// A bucket market; `yes_price` fills outcomePrices when given.
json market(const std::string& id, const std::string& label, const std::string& station,
            std::optional<const char*> yes_price = std::nullopt) {
  // clobTokenIds, like outcomePrices below, is a string that itself holds a JSON array, hence the
  // escaped quotes. The station code is the last part of the address in the description.
  json m = {{"conditionId", id},
            {"groupItemTitle", label},
            {"description", "Resolves on https://www.wunderground.com/history/daily/x/y/" +
                                station + " for the day."},
            {"clobTokenIds", "[\"" + id + "-yes\",\"" + id + "-no\"]"}};
  if (yes_price) {
    // The No price is the complement: "1" gives ["1","0"] and "0" gives ["0","1"]. Without
    // `yes_price` the field is absent, so the market shows no outcome at all.
    const std::string no = std::string(*yes_price) == "1" ? "0" : "1";
    m["outcomePrices"] = std::string("[\"") + *yes_price + "\",\"" + no + "\"]";
  }
  return m;
}

json event(const std::string& slug, const std::string& title, const std::string& day, bool closed,
           json markets) {
  // `slug` ties the listing to the ledger: orders must be inserted under the same text. endDate is
  // noon UTC, which passes while a New York day is still running, so it does not by itself mean
  // that the day is over.
  return {{"slug", slug},     {"title", title},    {"endDate", day + "T12:00:00Z"},
          {"closed", closed}, {"liquidity", 1000}, {"markets", std::move(markets)}};
}

// Each settle_at is one run of the job on the same ledger, so a test can repeat the job at later
// times and see what changes.
class SettleTest : public store::testing::StoreTest {
 protected:
  // The context works on the fixture's own objects, so a test can fill `sources` after
  // construction. Members are initialised in the order of their declaration, whatever the order
  // written here, so `context` must stay declared after the objects it is given.
  SettleTest()
      : stations(Stations::parse(kStations, "stations.toml").value()),
        cache(60),
        context{config, settings, stations, store, sources, cache} {}

  // A paper order of `event` on `market`/`bucket`.
  void paper(const std::string& event, const std::string& market, const std::string& bucket,
             edge::Side side, double shares, double price, double entry_fee = 0.0) {
    store::NewOrder o = order(event, market, side);
    o.bucket = bucket;
    o.shares = shares;
    o.price = price;
    // The stake follows from shares and price, which lets the expected results be worked by hand.
    // A winning share pays 1 USD, so an order earns shares * (1 - price) or loses shares * price:
    // 10 shares at 0.30 give +7 or -3.
    o.usd = shares * price;
    o.entry_fee = entry_fee;
    must(store.insert_order(o));
  }

  // Only builds the order. The caller decides which ledger it enters, by handing it to
  // insert_shadow_order or insert_experiment_order.
  store::NewShadowOrder shadow(const std::string& event, const std::string& market,
                               const std::string& bucket, edge::Side side, double shares,
                               double price) {
    store::NewShadowOrder o = shadow_order(event, market, side);
    o.bucket = bucket;
    o.shares = shares;
    o.price = price;
    o.usd = shares * price;
    return o;
  }

  SettleReport settle_at(const std::string& utc) {
    // The clock comes first because the job reads from it whether a local day is over, and stamps
    // the settlement with it.
    clock.set(at(utc));
    return must(settle_open(context), "settle_open");
  }

  config::Config config;
  DriverSettings settings;
  Stations stations;
  RecordedSources sources;
  openmeteo::ForecastCache cache;
  Context context;
};

TEST(ObservedDayExtreme, NeedsReportsSpanningTheWholeLocalDay) {
  // With UTC as the zone the local day runs from 00:00Z to 00:00Z, so the reports below need no
  // offset.
  const date::time_zone* utc = date::locate_zone("UTC");
  const auto day = date::year{2026} / 7 / 14;
  struct Case {
    const char* name;
    json body;
    std::optional<double> want;
  };
  // The report of 30 at the next midnight shows that the day has ended but is not part of it, so
  // the first case gives 25. A first report 1 h 50 min into the day is still accepted, one at 2 h
  // 30 min is not, since an extreme may have been missed before it. A body that is not an array
  // gives no value.
  const Case cases[] = {
      {"whole day",
       json::array({report("2026-07-14T00:00:00Z", 18), report("2026-07-14T14:00:00Z", 25),
                    report("2026-07-15T00:00:00Z", 30)}),
       25.0},
      {"first report within the slack",
       json::array({report("2026-07-14T01:50:00Z", 18), report("2026-07-15T00:20:00Z", 30)}), 18.0},
      {"first report too late",
       json::array({report("2026-07-14T02:30:00Z", 18), report("2026-07-15T00:20:00Z", 30)}),
       std::nullopt},
      {"day not over in the feed",
       json::array({report("2026-07-13T23:50:00Z", 18), report("2026-07-14T23:50:00Z", 20)}),
       std::nullopt},
      {"not an array", json{{"error", 1}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(observed_day_extreme(c.body, *utc, day, gamma::ExtremeKind::Highest), c.want);
  }
}

// The recorded bodies of both formats of the observation service, read as a live job reads
// them: the current one gives "temp" in tenths (6.7 where the report's text says 07), which
// settles as 44 F where the report's whole 7 C would give 45 F; the 2023 one whole degrees.
TEST(ObservationBook, RecordedBodiesGiveTheirTemperatureAsWritten) {
  struct Case {
    const char* file;
    const char* code;
    const char* zone;
    date::year_month_day day;
    double highest;
    std::int32_t fahrenheit;
  };
  // Worked out: 6.7 C is 44.06 F and gives 44, -5.6 C is 21.92 F and gives 22, 22.0 C is 71.6 F
  // and gives 72.
  const Case cases[] = {
      {"awc_metar_KTYS_2026-01-14T2253Z_compact.json", "KTYS", "America/New_York",
       date::year{2026} / 1 / 14, 6.7, 44},
      {"awc_metar_KTYS_2026-01-15T1253Z_pretty.json", "KTYS", "America/New_York",
       date::year{2026} / 1 / 15, -5.6, 22},
      {"awc_metar_LEJR_2023-10-27_hours6.json", "LEJR", "Europe/Madrid", date::year{2023} / 10 / 27,
       22.0, 72},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    DriverSettings settings;
    // A file path takes the place of the service's address, so the recorded bytes pass through the
    // same LiveSources and ObservationBook as in a live job.
    settings.observations_url =
        (test_support::source_dir() / "tests/fixtures/aviationweather" / c.file).string();
    LiveSources live(settings);
    ObservationBook book(live);
    Station station;
    station.code = c.code;
    const nlohmann::json* body = book.body(station);
    ASSERT_NE(body, nullptr);
    const auto highest = metar::extreme_from_obs(*body, *date::locate_zone(c.zone), c.day,
                                                 gamma::ExtremeKind::Highest);
    ASSERT_TRUE(highest);
    EXPECT_EQ(*highest, c.highest);
    EXPECT_EQ(prob::to_market_int(*highest, prob::Unit::F), c.fahrenheit);
  }
  // 7.0 C is 44.6 F, which rounds up, so dropping the tenths before the conversion would change
  // the result.
  EXPECT_EQ(prob::to_market_int(7.0, prob::Unit::F), 45);
}

// New York falls back from EDT to EST at 02:00 on 1 November 2026: the local day runs 25
// hours, from 04:00Z on the 1st to 05:00Z on the 2nd.
TEST_F(SettleTest, SettlesEveryLedgerOnceFromVenueFlagsOrTheObservedExtreme) {
  const json ny_day = json::array({
      report("2026-11-01T03:50:00Z", 25.0),  // 23:50 EDT on 31 October: the day before
      report("2026-11-01T04:50:00Z", 12.0),  // 00:50 EDT
      report("2026-11-01T18:50:00Z", 15.0),  // 13:50 EST: 59 F
      report("2026-11-02T04:30:00Z", 16.0),  // 23:30 EST, the 25th hour: 60.8 F rounds to 61
      report("2026-11-02T05:10:00Z", 30.0),  // 00:10 EST on 2 November: the day after
  });
  // The New York day holds 12, 15 and 16 C. Its neighbours, 25 C before and 30 C after, are 77 F
  // and 86 F: counting either would move the highest into "62°F or above".
  sources.observations_by_station["KLGA"] = ny_day;
  // Shanghai's lowest rounds to 23 C, but the venue resolved the event on 24 C.
  sources.observations_by_station["ZSPD"] = json::array({
      report("2026-10-31T16:30:00Z", 24.0),
      report("2026-11-01T06:00:00Z", 22.6),
      report("2026-11-01T16:30:00Z", 25.0),
  });
  // Each event ends differently. nyc-low has an observed lowest of 12.0 C, or 53.6 F, which rounds
  // to 54 and falls into the gap between its two buckets. ldn-high has two buckets flagged as
  // winners and a station that the table does not know. The day of nyc-later is still ahead in all
  // three runs.
  sources.listing_json = json::array({
      event("nyc-high", "Highest temperature in New York City on November 1?", "2026-11-01", false,
            {market("a1", "57°F or below", "KLGA"), market("a2", "58-59°F", "KLGA"),
             market("a3", "60-61°F", "KLGA"), market("a4", "62°F or above", "KLGA")}),
      event("sha-low", "Lowest temperature in Shanghai on November 1?", "2026-11-01", true,
            {market("b1", "23°C", "ZSPD", "0"), market("b2", "24°C", "ZSPD", "1"),
             market("b3", "25°C or higher", "ZSPD", "0")}),
      event("ldn-high", "Highest temperature in London on November 1?", "2026-11-01", true,
            {market("c1", "12°C", "EGLL", "1"), market("c2", "13°C", "EGLL", "1")}),
      event("nyc-low", "Lowest temperature in New York City on November 1?", "2026-11-01", false,
            {market("e1", "50°F or below", "KLGA"), market("e2", "55°F or above", "KLGA")}),
      event("nyc-later", "Highest temperature in New York City on November 3?", "2026-11-03", false,
            {market("d1", "60-61°F", "KLGA")}),
  });

  paper("nyc-high", "a3", "60-61°F", edge::Side::Yes, 10, 0.30, /*entry_fee=*/0.05);  // wins: +7
  paper("nyc-high", "a2", "58-59°F", edge::Side::No, 20, 0.50);                       // wins: +10
  paper("nyc-high", "a4", "62°F or above", edge::Side::No, 10, 0.60);  // closed early
  // Already closed, so settlement must leave it alone. Had it been settled as well, No on this
  // losing bucket would have booked 10 * 0.40 = +4 in place of the -2 given here.
  must(store.close_order(db.integer("SELECT id FROM paper_orders WHERE market_id='a4'"), 0.8, -2.0,
                         0.01));
  // The shadow and experiment orders take the opposite sides of the paper orders on the same
  // buckets, so both lose their whole stake: 8 * 0.6 = 4.8 and 5 * 0.6 = 3.
  ASSERT_TRUE(must(store.insert_shadow_order(
      "shadow_c", shadow("nyc-high", "a2", "58-59°F", edge::Side::Yes, 8, 0.6))));  // loses: -4.8
  ASSERT_TRUE(must(store.insert_experiment_order(
      "shadow_c4", 2, shadow("nyc-high", "a3", "60-61°F", edge::Side::No, 5, 0.6))));  // loses: -3
  paper("sha-low", "b2", "24°C", edge::Side::Yes, 4, 0.25);                            // wins: +3
  paper("sha-low", "b1", "23°C", edge::Side::No, 10, 0.80);                            // wins: +2
  paper("ldn-high", "c1", "12°C", edge::Side::No, 10, 0.5);  // no clear winner: stays open
  paper("nyc-later", "d1", "60-61°F", edge::Side::Yes, 10, 0.5);

  log::CapturingSink logs;

  // 23:45 EST: 24 hours after local midnight, yet the New York day is not over. The closed
  // Shanghai event settles on the venue's flag despite its observations.
  SettleReport first = settle_at("2026-11-02T04:45:00Z");
  // Only Shanghai: Yes on 24°C earns 4 * 0.75 = 3 and No on 23°C earns 10 * 0.20 = 2.
  EXPECT_EQ(first.events_settled, 1u);
  EXPECT_EQ(first.orders_settled, 2u);
  EXPECT_DOUBLE_EQ(first.pnl, 5.0);
  EXPECT_EQ(first.events_unclear, 1u);  // London: two flagged buckets, unknown station
  EXPECT_FALSE(must(store.settlement("nyc-high")).has_value());
  // No reports are asked for while the station's day is running. Midnight in New York comes at
  // 05:00Z, fifteen minutes after this run.
  EXPECT_EQ(sources.observation_calls["KLGA"], 0);

  // After the 25th hour the New York events are decided by the observed extremes.
  SettleReport second = settle_at("2026-11-02T06:00:00Z");
  EXPECT_EQ(second.events_settled, 1u);
  // One report covers the three ledgers: two paper orders, one shadow order and one experiment
  // order. The order closed early is not counted.
  EXPECT_EQ(second.orders_settled, 4u);
  EXPECT_DOUBLE_EQ(second.pnl, 7.0 + 10.0 - 4.8 - 3.0);
  EXPECT_EQ(second.events_unclear, 2u);  // London again; New York's lowest fits no bucket
  // Two events, nyc-high and nyc-low, need this station in the same run, yet its reports are
  // fetched once.
  EXPECT_EQ(sources.observation_calls["KLGA"], 1);

  // The listing still shows the two settled events, but a repeated run books nothing more for
  // them. The pnl can be compared exactly because nothing was added to it.
  SettleReport third = settle_at("2026-11-02T07:00:00Z");
  EXPECT_EQ(third.events_settled, 0u);
  EXPECT_EQ(third.orders_settled, 0u);
  EXPECT_EQ(third.pnl, 0.0);

  // settled_ts is the time of the run that decided the event. An unclear event gets no row, which
  // is why London was taken up again in the second run.
  EXPECT_EQ(
      db.rows("SELECT event_slug, city, kind, target_date, winning_bucket, settled_ts "
              "FROM settlements ORDER BY id"),
      (std::vector<std::vector<std::string>>{
          {"sha-low", "Shanghai", "lowest", "2026-11-01", "24°C", "2026-11-02T04:45:00+00:00"},
          {"nyc-high", "New York City", "highest", "2026-11-01", "60-61°F",
           "2026-11-02T06:00:00+00:00"}}));
  // pnl is gross: the first order shows the full 7.0 and keeps its fee of 0.05 in a column of its
  // own. Orders of undecided events stay open with a NULL pnl, not 0.
  EXPECT_EQ(db.rows("SELECT market_id, side, status, pnl, entry_fee, exit_fee FROM paper_orders "
                    "ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"a3", "YES", "settled", "7.0", "0.05", "0.0"},
                                                   {"a2", "NO", "settled", "10.0", "0.0", "0.0"},
                                                   {"a4", "NO", "closed", "-2.0", "0.0", "0.01"},
                                                   {"b2", "YES", "settled", "3.0", "0.0", "0.0"},
                                                   {"b1", "NO", "settled", "2.0", "0.0", "0.0"},
                                                   {"c1", "NO", "open", "NULL", "0.0", "0.0"},
                                                   {"d1", "YES", "open", "NULL", "0.0", "0.0"}}));
  EXPECT_EQ(db.rows("SELECT status, pnl FROM shadow_orders"),
            (std::vector<std::vector<std::string>>{{"settled", "-4.8"}}));
  EXPECT_EQ(db.rows("SELECT status, pnl FROM experiment_orders"),
            (std::vector<std::vector<std::string>>{{"settled", "-3.0"}}));

  // The disagreement is Shanghai's, where the venue's 24°C is booked and the observed 23°C only
  // logged; the unknown station is London's. Both are gathered over the whole log because their
  // place in it does not matter.
  bool disagreement = false, unknown_station = false;
  for (const log::Event& e : logs.events()) {
    disagreement |= e.message.starts_with("venue and observations disagree");
    for (const log::Field& f : e.fields) unknown_station |= f.value == "unknown station EGLL";
  }
  EXPECT_TRUE(disagreement);
  EXPECT_TRUE(unknown_station);
}

// The recorded market `file` (tests/fixtures/venue) as bucket `label` of a New York event:
// a bucket label and a station description put on it, every other field as recorded.
json recorded_bucket(const std::string& file, const std::string& id, const std::string& label) {
  // The recorded outcome prices must stay as they are, since the test below turns on them. The
  // description supplies the station code, so the observations of KLGA apply to the event.
  json m =
      json::parse(test_support::slurp(test_support::source_dir() / "tests/fixtures/venue" / file));
  m["conditionId"] = id;
  m["groupItemTitle"] = label;
  m["description"] = "Resolves on https://www.wunderground.com/history/daily/us/ny/KLGA.";
  return m;
}

TEST_F(SettleTest, AnEventTheVenueResolvedWithoutAWinnerIsNotSettledByItsObservations) {
  const char* const voided = "nt_gamma_market_closed_zero_zero_legacy.trimmed.json";
  // These reports span the whole local day: the first is at 00:10 EDT, the last ten minutes after
  // the midnight that ends it. They would therefore be enough to settle nyc-void on "60-61°F" if
  // the job fell back on them.
  sources.observations_by_station["KLGA"] = json::array({
      report("2026-11-01T04:10:00Z", 15.0),
      report("2026-11-01T18:50:00Z", 16.0),  // 60.8 F: the "60-61°F" bucket
      report("2026-11-02T05:10:00Z", 14.0),
  });
  sources.listing_json = json::array({
      event("nyc-void", "Highest temperature in New York City on November 1?", "2026-11-01", true,
            {recorded_bucket(voided, "v1", "60-61°F"),
             recorded_bucket(voided, "v2", "62°F or above")}),
      // Recorded ["1", "0"] and ["0", "1"] settle as they always did.
      event("nyc-won", "Lowest temperature in New York City on November 1?", "2026-11-01", true,
            {recorded_bucket("nt_gamma_market_closed_binary_accepting_true.trimmed.json", "w1",
                             "59°F or below"),
             recorded_bucket("nt_gamma_market_closed_binary_accepting_false.trimmed.json", "w2",
                             "60°F or above")}),
  });
  paper("nyc-void", "v1", "60-61°F", edge::Side::Yes, 10, 0.4);
  // The first bucket wins by its recorded prices, so No on the second earns 10 * 0.5 = 5. The
  // observed lowest, 15.0 C or 59 F, points to the same bucket.
  paper("nyc-won", "w2", "60°F or above", edge::Side::No, 10, 0.5);
  log::CapturingSink logs;
  // From here on the variable hides the helper `report`, so the observations have to be built
  // above.
  const SettleReport report = settle_at("2026-11-02T06:00:00Z");
  EXPECT_EQ(report.events_settled, 1u);
  EXPECT_EQ(report.orders_settled, 1u);
  EXPECT_DOUBLE_EQ(report.pnl, 5.0);
  EXPECT_EQ(report.events_unclear, 1u);
  EXPECT_FALSE(must(store.settlement("nyc-void")));
  EXPECT_EQ(must(store.settlement("nyc-won"))->winning_bucket, "59°F or below");
  EXPECT_EQ(db.rows("SELECT market_id, status FROM paper_orders ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"v1", "open"}, {"w2", "settled"}}));
  // The reason stands in a field and not in the message, so the loop picks the event by its
  // message first and then searches its fields.
  bool noted = false;
  for (const log::Event& e : logs.events()) {
    if (e.message != "event has no clear winner; not settled") continue;
    for (const log::Field& f : e.fields) {
      noted |= f.value == "the venue resolved the event without a winner";
    }
  }
  EXPECT_TRUE(noted);
}

TEST_F(SettleTest, AnUnreadableListingFailsTheJobAndBooksNothing) {
  // Fails on the listing alone; everything else comes from RecordedSources.
  struct BrokenListing : RecordedSources {
    Result<driver::Body> listing() override { return fail(ErrorKind::Unavailable, "timed out"); }
  } broken;
  // Uses the fixture's store, so the checks below read the ledger that this run wrote to.
  Context c{config, settings, stations, store, broken, cache};
  paper("ev", "m", "20°C", edge::Side::Yes, 10, 0.5);
  auto r = settle_open(c);
  // An unreadable listing is an error and not an empty report, so a caller can tell it from a run
  // that had nothing to settle.
  ASSERT_FALSE(r);
  // The job puts its own words before the source's message, while the health row below keeps the
  // bare reason.
  EXPECT_EQ(r.error().message, "cannot read the event listing: timed out");
  EXPECT_EQ(db.text("SELECT status FROM paper_orders"), "open");
  // The failed job still wrote what it met of the listing, for the dashboard.
  EXPECT_EQ(db.rows("SELECT source, last_success_ts, last_failure_reason FROM source_health"),
            (std::vector<std::vector<std::string>>{{"listing", "NULL", "timed out"}}));
}

// The command: configuration, station table and ledger from the configuration's folder,
// one run of the job, a summary line; a second run books nothing.
TEST(SettleCommand, RunsTheJobOnTheConfiguredLedgerAndPrintsItsSummary) {
  const test_support::TempDir dir;
  // db_path and stations_path are relative and have to resolve against the folder of this file,
  // not the working directory: the checks on "out" below depend on it.
  const auto config_path = dir.write("korrin.toml", R"(
edge_threshold = 0.08
kelly_fraction = 0.25
bankroll_usd = 1000
max_stake_usd = 25
min_liquidity = 0
scan_interval_min = 15
forecast_ttl_min = 60
models = ["ecmwf_ifs025"]
cities = []
db_path = "out/ledger.db"
stations_path = "stations.toml"
)");
  dir.write("stations.toml", kStations);
  ASSERT_FALSE(std::filesystem::exists(dir.path() / "out"));  // the command makes it
  // Builds new sources with the same listing at each call, so a second run that settles nothing
  // owes this to the ledger and not to a listing already used up.
  const SourcesFactory recorded = [](const DriverSettings&, const std::filesystem::path&) {
    auto sources = std::make_unique<RecordedSources>();
    // Closed with a single flagged winner, so the event can be settled although no station reports
    // are given.
    sources->listing_json = json::array(
        {event("sha-low", "Lowest temperature in Shanghai on November 1?", "2026-11-01", true,
               {market("b1", "23°C", "ZSPD", "0"), market("b2", "24°C", "ZSPD", "1")})});
    return std::unique_ptr<Sources>(std::move(sources));
  };
  std::string config_text = config_path.string();
  // The new ledger holds no orders, yet the event is settled and recorded. That record makes the
  // second run count 0 events. The noun follows the number: "1 event" but "0 events".
  for (const char* want : {"settled 1 event, 0 orders, gross pnl 0.0000 USD",
                           "settled 0 events, 0 orders, gross pnl 0.0000 USD"}) {
    // A new App for each pass, as in two separate starts of the program, so that only the ledger
    // carries over. The `false` tells parse that the text does not begin with a program name.
    CLI::App app;
    add_settle_command(app, config_text, recorded);
    ::testing::internal::CaptureStdout();
    app.parse("settle", false);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(want) + "\n");
  }
  // Opened after both runs, on the path where the configuration puts the ledger; the text query
  // shows that the flagged bucket was stored by its label.
  store::testing::RawDb db((dir.path() / "out" / "ledger.db").string());
  EXPECT_EQ(db.text("SELECT winning_bucket FROM settlements"), "24°C");

  // A configuration that cannot be read ends the command with exit code 1.
  std::string missing = (dir.path() / "missing.toml").string();
  CLI::App app;
  add_settle_command(app, missing, recorded);
  ::testing::internal::CaptureStderr();
  // The failure leaves parse as an exception that carries the exit code, so reaching ADD_FAILURE
  // means that the command accepted a missing file. The captured text is fetched after the catch,
  // when the command has written its message.
  try {
    app.parse("settle", false);
    ADD_FAILURE() << "no error";
  } catch (const CLI::RuntimeError& e) {
    EXPECT_EQ(e.get_exit_code(), 1);
  }
  EXPECT_TRUE(::testing::internal::GetCapturedStderr().find("missing.toml") != std::string::npos);
}

}  // namespace
}  // namespace korrin::driver
