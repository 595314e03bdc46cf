// `korrin events` run as a program: the bundled example, and the errors of bad input.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/paths.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace korrin {
namespace {

using test_support::ProgramRun;
using test_support::run_korrin;
using test_support::slurp;
using test_support::TempDir;

// Counts newline characters, so a last line without one adds nothing: "a\nb" gives 1 and an empty
// string 0. The bad-input test relies on this to prove that an error is a single, terminated line.
std::size_t count_lines(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// `text` without the line that starts with `prefix`.
std::string without_line(std::string text, const std::string& prefix) {
  // Searching for the newline together with the prefix keeps a match in mid-line out, but also
  // means the text's very first line can't match. kConfig begins with a newline, so all its
  // settings can be found. The prefix must occur in the text.
  const auto start = text.find("\n" + prefix);
  const auto end = text.find('\n', start + 1);
  // Removes the line and its own newline but keeps the newline before it: in "\na\nb\n" with
  // prefix "a", start is 0 and end is 2, so two characters go and "\nb\n" is left.
  text.erase(start + 1, end - start);
  return text;
}

// Has no [driver] table; tests that need one append it. It must go at the end, since in TOML the
// keys after a table header belong to that table. The city list and min_liquidity decide which
// events of kListing are reported as not traded.
const char* const kConfig = R"(
edge_threshold = 0.08
kelly_fraction = 0.25
bankroll_usd = 1000
max_stake_usd = 25
min_liquidity = 500
scan_interval_min = 15
forecast_ttl_min = 60
models = ["gfs_seamless"]
cities = ["Paris"]
db_path = "korrin.db"
stations_path = "stations.toml"
)";

// The Paris buckets are listed warmest first, so sorted output can't come from the listing order.
// Prices appear both as strings and as numbers, and the 15°C bucket has no bid. Rome fails both
// the city filter and the liquidity minimum (100 against 500).
const char* const kListing = R"([
  {"slug": "p", "title": "Lowest temperature in Paris on July 18?",
   "endDate": "2026-07-18T12:00:00Z", "liquidity": 900,
   "markets": [{"id": "2", "groupItemTitle": "15°C or higher", "bestAsk": "0.2"},
               {"id": "1", "groupItemTitle": "14°C", "bestBid": 0.5, "bestAsk": 0.52}]},
  {"slug": "r", "title": "Highest temperature in Rome on July 18?",
   "endDate": "2026-07-18T12:00:00Z", "liquidity": 100, "markets": []}
])";

TEST(DriverEvents, TheBundledExample) {
  const ProgramRun run = run_korrin("--config examples/korrin.toml events");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string& out = run.out;
  const auto nyc = out.find("New York City | highest | 2026-07-18 | station KLGA");
  // Must stop the test on failure, because this position is where the bucket searches below begin.
  ASSERT_NE(nyc, std::string::npos) << out;
  // Buckets in temperature order, whatever the listing order.
  const auto low = out.find("77°F or below", nyc);
  const auto mid = out.find("82-83°F", nyc);
  const auto high = out.find("88°F or above", nyc);
  EXPECT_LT(low, mid);
  EXPECT_LT(mid, high);
  // Matching up to the newline also shows that nothing, such as a "won" mark, follows the ask.
  EXPECT_NE(out.find("  82-83°F          bid 0.334  ask 0.346\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Chicago | lowest | 2026-07-18 | station KORD"), std::string::npos);
  EXPECT_NE(out.find("Hong Kong | highest | 2026-07-18 | station HKO"), std::string::npos);
  EXPECT_NE(out.find("  35°C or higher   bid 0.054  ask 0.066\n"), std::string::npos) << out;
  EXPECT_NE(out.find("London | lowest | 2026-07-17 | station EGLC"), std::string::npos);
  EXPECT_NE(out.find("  15°C             bid     -  ask     -  won\n"), std::string::npos) << out;
  EXPECT_NE(out.find("6 listed events: 4 weather events, 2 skipped (1 not a weather event, 1 "
                     "unreadable)\n"),
            std::string::npos)
      << out;
  // The wrongly typed key is reported on the error stream while the exit code stays 0: an
  // unreadable event is skipped, not fatal.
  EXPECT_NE(run.err.find("key 'closed' is string, not a boolean"), std::string::npos) << run.err;
}

TEST(DriverEvents, ListingFromTheDriverTableIsRelativeToTheConfiguration) {
  const TempDir dir;
  const auto config = dir.write("korrin.toml", kConfig + std::string("[driver]\nlisting = "
                                                                     "\"data/listing.json\"\n"));
  std::filesystem::create_directories(dir.path() / "data");
  dir.write("data/listing.json", kListing);
  // Run from "/", so the relative listing path resolves only if it is taken from the
  // configuration's directory.
  const ProgramRun run = run_korrin("--config '" + config.string() + "' events", "/");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Compares the whole output: 14°C comes before 15°C, the absent bid prints as a dash, and Rome
  // is still shown and counted as a weather event, with both reasons against trading it.
  EXPECT_EQ(run.out,
            "Paris | lowest | 2026-07-18 | station unknown | liquidity 900.00 | volume 0.00\n"
            "  14°C             bid 0.500  ask 0.520\n"
            "  15°C or higher   bid     -  ask 0.200\n"
            "\n"
            "Rome | highest | 2026-07-18 | station unknown | liquidity 100.00 | volume 0.00 | not "
            "traded: city filtered out | not traded: below min_liquidity\n"
            "\n"
            "2 listed events: 2 weather events, 0 skipped (0 not weather events, 0 unreadable)\n");
}

TEST(DriverEvents, ListingFromTheDriverTableMayBeAUrl) {
  httplib::Server server;
  // The only route; the server answers any other path with 404, which the second run needs.
  server.Get("/events", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kListing, "application/json");
  });
  // The system picks a free port, which must be known before the configurations are written.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // listen_after_bind blocks until stop() is called, hence the thread. The port check comes first
  // because leaving the test with an unjoined thread would terminate the program.
  std::thread loop([&] { server.listen_after_bind(); });
  const TempDir dir;
  const auto config = dir.write(
      "korrin.toml",
      kConfig + fmt::format("[driver]\nlisting = \"http://127.0.0.1:{}/events\"\n", port));
  const ProgramRun run = run_korrin("--config '" + config.string() + "' events", "/");
  const auto missing =
      dir.write("missing.toml",
                kConfig + fmt::format("[driver]\nlisting = \"http://127.0.0.1:{}/none\"\n", port));
  const ProgramRun not_found = run_korrin("--config '" + missing.string() + "' events", "/");
  // Both runs have finished by now. The thread uses the server by reference, so it is joined
  // before the server is destroyed.
  server.stop();
  loop.join();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("2 listed events: 2 weather events"), std::string::npos) << run.out;
  EXPECT_EQ(not_found.exit_code, 1);
  EXPECT_EQ(
      not_found.err,
      fmt::format("korrin: cannot read listing http://127.0.0.1:{}/none: HTTP status 404\n", port));
}

TEST(DriverEvents, ListingOptionOverridesTheDriverTable) {
  const TempDir dir;
  // absent.json is never created, so a successful run shows that the option replaced this path.
  const auto config =
      dir.write("korrin.toml", kConfig + std::string("[driver]\nlisting = \"absent.json\"\n"));
  const auto listing = dir.write("other.json", "[]");
  const ProgramRun run =
      run_korrin("--config '" + config.string() + "' events --listing '" + listing.string() + "'");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // An empty array is a valid listing: the run succeeds and prints only the totals.
  EXPECT_EQ(run.out,
            "0 listed events: 0 weather events, 0 skipped (0 not weather events, 0 unreadable)\n");
}

TEST(DriverEvents, BadInputIsOneErrorLineAndAFailingExit) {
  const TempDir dir;
  const auto good = dir.write("good.toml", kConfig);
  const auto no_models = dir.write("no_models.toml", without_line(kConfig, "models ="));
  const auto broken = dir.write("broken.toml", "edge_threshold = = 1\n");
  const auto bad_driver =
      dir.write("bad_driver.toml", kConfig + std::string("[driver]\nlisting = 3\n"));
  const auto not_json = dir.write("not_json.json", "slug,title\nx,Highest temperature\n");
  const auto object = dir.write("object.json", R"({"events": []})");
  // 1e999 is well-formed JSON but beyond the largest double, about 1.8e308, so the parser rejects
  // it.
  const auto overflow = dir.write("overflow.json", R"([{"slug": "x", "volume": 1e999}])");
  // want_in_error is a fragment of the message, held as a string because many contain temporary
  // paths known only at run time.
  struct Case {
    const char* name;
    std::string args;
    std::string want_in_error;
  };
  const std::string missing = (dir.path() / "missing.toml").string();
  const Case cases[] = {
      {"missing configuration", "--config '" + missing + "' events", missing},
      {"required key missing", "--config '" + no_models.string() + "' events",
       no_models.string() + ": missing required key 'models'"},
      {"invalid TOML", "--config '" + broken.string() + "' events",
       broken.string() + ": invalid TOML at line 1"},
      {"no listing anywhere", "--config '" + good.string() + "' events", "--listing"},
      {"listing of the wrong type", "--config '" + bad_driver.string() + "' events",
       "'driver.listing'"},
      {"listing not JSON",
       "--config '" + good.string() + "' events --listing '" + not_json.string() + "'",
       "listing file " + not_json.string() + " is not JSON: parse error at line 1"},
      {"number too large for a double",
       "--config '" + good.string() + "' events --listing '" + overflow.string() + "'",
       "listing file " + overflow.string() + " is not JSON: number overflow parsing '1e999'"},
      {"listing not an array",
       "--config '" + good.string() + "' events --listing '" + object.string() + "'",
       "not an array of events"},
      {"missing listing",
       "--config '" + good.string() + "' events --listing '" + missing + ".json'",
       "No such file or directory"},
      {"no configuration option", "events", "--config FILE is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = run_korrin(c.args);
    // Only non-zero is required, since the cases mix ordinary errors (1) with a missing --config
    // (2).
    EXPECT_NE(run.exit_code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(count_lines(run.err), 1u) << run.err;
    // rfind from position 0 can match only at the very start, making this a starts-with check.
    EXPECT_EQ(run.err.rfind("korrin: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.want_in_error), std::string::npos) << run.err;
  }
}

TEST(DriverEvents, NoCommandPrintsHelp) {
  // Unlike `events` without a configuration, an empty command line succeeds, with the help on
  // standard output.
  const ProgramRun run = run_korrin("");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.out.find("Usage: korrin"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("events"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace korrin
