// Live operation on loopback: `korrin check` probes every source of a configuration, and
// `korrin run` keeps its jobs going against the stand-in venue and market channel until it
// is stopped.

#include <date/date.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>

#include "commands/check_command.h"
#include "run/live.h"
#include "sources/settings.h"
#include "support/config_text.h"
#include "support/mock_market_channel.h"
#include "support/mock_venue.h"
#include "support/program.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace korrin::driver {
namespace {

using json = nlohmann::json;
using test_support::MockMarketChannel;
using test_support::MockVenue;

// A configuration on the stand-ins: one event for tomorrow (UTC) at station TEST with four
// buckets and zero fees in the listing, one of them with a book; forecasts and observations
// from files.
class LiveTest : public ::testing::Test {
 protected:
  LiveTest() {
    const auto today = date::floor<date::days>(std::chrono::system_clock::now());
    const date::year_month_day day{today + date::days(1)};
    json markets = json::array();
    for (const char* label : {"19°C or below", "20°C", "21°C", "22°C or above"}) {
      json m = test_support::market(std::string("t-") + label, label, json{{"rate", 0}});
      m["description"] = "Resolves by https://www.wunderground.com/history/daily/xx/TEST";
      markets.push_back(std::move(m));
    }
    json e = test_support::event("e1", date::format("%F", day), false, markets);
    e["title"] = fmt::format("Highest temperature in Testville on {} {}?",
                             date::format("%B", day.month()), unsigned(day.day()));
    venue.set_events({e});
    listed = e;
    venue.set_book("t-20°C-yes", {{"asset_id", "t-20°C-yes"},
                                  {"bids", {{{"price", ".55"}, {"size", "12.5"}}}},
                                  {"asks", {{{"price", ".60"}, {"size", "8"}}}}});
    dir.write("stations.toml",
              "[[station]]\ncode='TEST'\ncity='Testville'\nlatitude=1\nlongitude=2\n"
              "timezone='UTC'\n");
    dir.write("forecast.json", test_support::forecast_body(day));
    dir.write("obs-TEST.json", "[]");
  }

  // The configuration file with `extra` appended to its [driver] table; books from `books`
  // (the stand-in venue when empty).
  std::filesystem::path config(const std::string& extra = "", std::string books = "") {
    if (books.empty()) books = venue.base();
    return dir.write("korrin.toml",
                     test_support::config_head(0) +
                         fmt::format(R"(http_retries = 0
listing_api = "{0}"
books_api = "{4}"
forecast = "{1}"
observations_url = "{2}"
{3}
)",
                                     venue.base(), (dir.path() / "forecast.json").string(),
                                     (dir.path() / "obs-{station}.json").string(), extra, books));
  }

  // A whole-book message of the market channel for `token`.
  static std::string channel_book(const std::string& token, const char* bid, const char* bid_size,
                                  const char* ask, const char* ask_size) {
    return json{{"event_type", "book"},
                {"asset_id", token},
                {"market", "m-20"},
                {"timestamp", "1784204880000"},
                {"hash", "0x1"},
                {"bids", {{{"price", bid}, {"size", bid_size}}}},
                {"asks", {{{"price", ask}, {"size", ask_size}}}}}
        .dump();
  }

  MockVenue venue;
  test_support::TempDir dir;
  json listed;  // the event the venue lists
};

TEST(RunSettings, DefaultsAndRefusals) {
  const auto defaults = parse_driver_settings("", "k.toml").value();
  EXPECT_FALSE(defaults.serve);
  EXPECT_EQ(defaults.settle_interval_min, 30);
  EXPECT_EQ(defaults.calibrate_hour_utc, 6);
  const auto set =
      parse_driver_settings(
          "[driver]\nserve = true\nsettle_interval_min = 5\ncalibrate_hour_utc = 0\n", "k.toml")
          .value();
  EXPECT_TRUE(set.serve);
  EXPECT_EQ(set.settle_interval_min, 5);
  EXPECT_EQ(set.calibrate_hour_utc, 0);
  // A market channel's URL is kept as given, not taken for a file next to the configuration.
  for (const char* url : {"wss://venue.example/ws/market", "ws://127.0.0.1:9/ws/market"}) {
    const auto feed =
        parse_driver_settings(fmt::format("[driver]\nbook_feed = \"{}\"\n", url), "/x/k.toml");
    EXPECT_EQ(feed.value().book_feed, url);
  }
  for (const char* text : {"serve = 1", "settle_interval_min = 0", "calibrate_hour_utc = 24",
                           "calibrate_hour_utc = -1", "calibrate_hour_utc = \"6\""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_driver_settings(std::string("[driver]\n") + text + "\n", "k.toml"));
  }
}

TEST_F(LiveTest, CheckProbesEverySourceAndNamesTheOneThatFails) {
  MockMarketChannel channel;
  const auto path = config(fmt::format("book_feed = \"{}\"", channel.url()));
  // The channel's first message answers the subscription.
  std::thread sender([&] {
    MockMarketChannel::wait_until([&] { return !channel.received().empty(); });
    channel.send(
        R"({"event_type":"book","asset_id":"t-20°C-yes","timestamp":"1","bids":[],"asks":[]})");
  });
  std::ostringstream out, err;
  EXPECT_EQ(run_check(path, out, err), 0) << out.str() << err.str();
  sender.join();
  const std::string lines = out.str();
  for (const char* want :
       {"listing       ok      1 entries on 1 pages, 1 temperature events",
        "forecast      ok      1 models, 10 members for TEST", "observations  ok      0 reports",
        "fees          ok      rate 0, exponent 1 for market t-19°C or below (from the listing)",
        "books         ok      1 of 4 tokens have a book; t-20°C-yes: best bid 0.55 x 12.5, best "
        "ask 0.6 x 8",
        "market feed   ok      first message \"book\""}) {
    EXPECT_NE(lines.find(want), std::string::npos) << want << "\n" << lines;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "korrin.db")) << "check writes nothing";

  // A book service that cannot be reached fails the check, and its line says why.
  const auto broken = config("", "http://127.0.0.1:1");
  std::ostringstream out2, err2;
  EXPECT_EQ(run_check(broken, out2, err2), 1);
  EXPECT_NE(out2.str().find("books         FAILED  "), std::string::npos) << out2.str();
  EXPECT_NE(out2.str().find("listing       ok"), std::string::npos) << out2.str();
}

TEST_F(LiveTest, CheckReadsTheListingAsAScanDoesAndCountsOnlyWhatItAsked) {
  // The event at station TEST is the sixth entry, on the third page of two; its first market
  // charges no fee; the book service also answers a book nobody asked for.
  std::vector<json> entries;
  for (int i = 1; i <= 5; ++i) entries.push_back(test_support::event("x" + std::to_string(i)));
  json fee_free = listed;
  fee_free["markets"][0].erase("feeSchedule");
  fee_free["markets"][0]["feesEnabled"] = false;
  fee_free["markets"][0]["feeType"] = nullptr;
  entries.push_back(fee_free);
  venue.set_events(entries);
  venue.set_page_cap(2);
  venue.add_unasked_book({{"asset_id", "stranger-yes"},
                          {"bids", {{{"price", "0.2"}, {"size", "1"}}}},
                          {"asks", {{{"price", "0.3"}, {"size", "1"}}}}});
  std::ostringstream out, err;
  EXPECT_EQ(run_check(config(), out, err), 0) << out.str() << err.str();
  for (const char* want : {
           "listing       ok      6 entries on 3 pages, 6 temperature events",
           "forecast      ok      1 models, 10 members for TEST",
           "fees          ok      fee-free: feesEnabled false for market t-19°C or below (from "
           "the listing)",
           "books         ok      1 of 4 tokens have a book, 1 books of tokens not asked for left "
           "out; t-20°C-yes: best bid 0.55 x 12.5",
       }) {
    EXPECT_NE(out.str().find(want), std::string::npos) << want << "\n" << out.str();
  }

  // A listing that is down: forecasts and observations are still probed, for the table's
  // station today.
  venue.fail_page(5, 503);  // the first request of the second check
  std::ostringstream down, down_err;
  EXPECT_EQ(run_check(config(), down, down_err), 1);
  const std::string today =
      date::format("%F", date::floor<date::days>(std::chrono::system_clock::now()));
  for (const std::string& want : {
           std::string("listing       FAILED  "),
           "forecasts and observations are asked for station TEST, " + today,
           std::string("forecast      ok      1 models, 10 members for TEST"),
           std::string("observations  ok      0 reports for TEST"),
           std::string("fees          skipped"),
       }) {
    EXPECT_NE(down.str().find(want), std::string::npos) << want << "\n" << down.str();
  }
}

TEST_F(LiveTest, RunKeepsScanningAndTheFeedGoingUntilStopped) {
  MockMarketChannel channel;
  channel.on_subscription({channel_book("t-20°C-yes", ".55", "12.5", ".60", "8")});
  const auto path = config(fmt::format("book_feed = \"{}\"", channel.url()));
  std::stop_source stop;
  int code = -1;
  std::thread runner([&] { code = run_live(path, stop.get_token()); });
  const auto db = (dir.path() / "korrin.db").string();
  // Cycles run back to back, a second apart; a cycle between the feed's start and its first
  // book quotes the listing.
  const bool cycled = MockMarketChannel::wait_until(
      [&] {
        if (!std::filesystem::exists(db)) return false;
        store::testing::RawDb raw(db);
        // The ledger's tables may not be made yet.
        return raw.integer("SELECT COUNT(*) FROM sqlite_master WHERE name = 'paper_cycles'") == 1 &&
               raw.integer("SELECT COUNT(*) FROM paper_cycles") >= 2 &&
               raw.integer("SELECT COUNT(*) FROM snapshots WHERE quote_source = 'clob'") >= 2;
      },
      std::chrono::seconds(60));
  // The maker job subscribed to the listed tokens.
  const bool subscribed = MockMarketChannel::wait_until([&] {
    const auto received = channel.received();
    return !received.empty() && received.front().find("t-20°C-yes") != std::string::npos;
  });
  stop.request_stop();
  runner.join();
  ASSERT_TRUE(cycled);
  EXPECT_TRUE(subscribed);
  EXPECT_EQ(code, 0);
  store::testing::RawDb raw(db);
  EXPECT_EQ(raw.rows("PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
  // The bucket with a book is quoted from it, the others from the listing.
  EXPECT_GE(raw.integer("SELECT COUNT(*) FROM snapshots WHERE bucket = '20°C' AND "
                        "quote_source = 'clob' AND best_bid = 0.55"),
            2);
  EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM snapshots WHERE bucket <> '20°C' AND "
                        "quote_source <> 'gamma'"),
            0);
  // Every listing read asked for open events explicitly.
  for (const auto& request : venue.requests("/events"))
    EXPECT_EQ(request.params.at("closed"), "false");
}

TEST_F(LiveTest, RunScansOnTheFeedsBooksInsteadOfAskingForThem) {
  // The venue's book service and the market channel disagree: the scan quotes the channel.
  // Every job uses the ledger that --db names, not db_path.
  MockMarketChannel channel;
  channel.on_subscription({channel_book("t-20°C-yes", ".57", "3", ".61", "4")});
  const auto path = config(fmt::format("book_feed = \"{}\"", channel.url()));
  std::stop_source stop;
  const auto db = (dir.path() / "given" / "ledger.db").string();
  std::thread runner([&] { (void)run_live(path, stop.get_token(), nullptr, db); });
  const auto count = [&](const char* sql) -> std::int64_t {
    if (!std::filesystem::exists(db)) return 0;
    store::testing::RawDb raw(db);
    if (raw.integer("SELECT COUNT(*) FROM sqlite_master WHERE name = 'snapshots'") == 0) return 0;
    return raw.integer(sql);
  };
  const bool from_channel = MockMarketChannel::wait_until(
      [&] {
        return count(
                   "SELECT COUNT(*) FROM snapshots WHERE bucket = '20°C' AND "
                   "quote_source = 'clob' AND best_bid = 0.57 AND best_ask = 0.61") > 0;
      },
      std::chrono::seconds(60));
  const std::size_t asked = venue.requests("/books").size();
  const std::int64_t cycles = count("SELECT COUNT(*) FROM paper_cycles");
  const bool more = MockMarketChannel::wait_until(
      [&] { return count("SELECT COUNT(*) FROM paper_cycles") >= cycles + 2; },
      std::chrono::seconds(60));
  stop.request_stop();
  runner.join();
  ASSERT_TRUE(from_channel);
  ASSERT_TRUE(more);
  // With the channel's books at hand, no cycle asks the book service.
  EXPECT_EQ(venue.requests("/books").size(), asked);
  EXPECT_EQ(count("SELECT COUNT(*) FROM snapshots WHERE bucket = '20°C' AND best_bid = 0.55 "
                  "AND id > (SELECT MIN(id) FROM snapshots WHERE best_bid = 0.57)"),
            0);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "korrin.db"));
}

}  // namespace
}  // namespace korrin::driver
