// Parameter sweeps: the grid file, the variants' configurations, parallel runs over one
// period read once, and rows equal to what a replay of each variant leaves in its ledger.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "commands/sweep_command.h"
#include "jobs/replay.h"
#include "jobs/sweep_grid.h"
#include "jobs/sweep_run.h"
#include "korrin/config.h"
#include "korrin/config_toml.h"
#include "korrin/store.h"
#include "korrin/web.h"
#include "sources/settings.h"
#include "support/paths.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace korrin::driver {
namespace {

// These names also occur in the shard tests; the unnamed namespace keeps the two sets apart when
// both are linked into one program.
const std::filesystem::path kExamples = korrin::test_support::source_dir() / "examples";
const std::filesystem::path kPeriod = kExamples / "period";

// A folder holding a copy of the example configuration (with its station table and listing,
// which it names relative to itself) and grid files beside it.
class SweepFolder {
 public:
  // `dir` is declared further down but is built before this body runs, so it can be copied into.
  // The copies lie beside the grid, which is where base = "korrin.toml" is looked up.
  SweepFolder() {
    for (const char* name : {"korrin.toml", "stations.toml", "listing.json"})
      std::filesystem::copy_file(kExamples / name, dir.path() / name);
  }
  // The file name is fixed, so a folder holds one grid at a time.
  std::filesystem::path grid(const std::string& text) const { return dir.write("grid.toml", text); }

  test_support::TempDir dir;
};

// ---- The grid file ----

TEST(SweepGrid, NamesEveryCombinationFirstKeySlowest) {
  SweepFolder folder;
  auto grid = read_grid(folder.grid(R"(base = "korrin.toml"
[grid]
kelly_fraction = [0.1, 0.25]
cities = [[], ["London"]]
[grid.driver]
trend_cash_usd = [2.0, 5]
)"));
  ASSERT_TRUE(grid) << grid.error().message;
  EXPECT_EQ(grid->base_path, folder.dir.path() / "korrin.toml");
  // Two city lists, two fractions and two cash amounts: 2 x 2 x 2 = 8. The first key in order
  // changes slowest, so variant 0 has the first value of each list and variant 7 the last.
  ASSERT_EQ(grid->variants.size(), 8u);
  // Top-level keys in key order, then the [driver] settings.
  EXPECT_EQ(grid->variants[0].name, "cities=[] kelly_fraction=0.1 driver.trend_cash_usd=2.0");
  EXPECT_EQ(grid->variants[7].name,
            "cities=['London'] kelly_fraction=0.25 driver.trend_cash_usd=5");
  // One step from variant 0 moves only the last key, from 2.0 to 5. Settings keep their TOML text,
  // so the whole number 5 stays "5" and does not become "5.0".
  EXPECT_EQ(grid->variants[1].settings,
            (std::vector<sweep::Setting>{
                {"cities", "[]"}, {"kelly_fraction", "0.1"}, {"driver.trend_cash_usd", "5"}}));
}

TEST(SweepGrid, ExplicitVariantsKeepTheirNamesAndOrder) {
  SweepFolder folder;
  auto grid = read_grid(folder.grid(R"(base = "korrin.toml"
[[variant]]
name = "base"
[[variant]]
name = "cautious"
kelly_fraction = 0.1
driver = { trend_cash_usd = 2.5 }
)"));
  ASSERT_TRUE(grid) << grid.error().message;
  ASSERT_EQ(grid->variants.size(), 2u);
  // A variant with a name and no settings is valid and stands for the base configuration itself.
  EXPECT_EQ(grid->variants[0], (sweep::Variant{"base", {}}));
  // The inline `driver` table is flattened into dotted keys, the same form that a [grid.driver]
  // list gives.
  EXPECT_EQ(
      grid->variants[1],
      (sweep::Variant{"cautious", {{"kelly_fraction", "0.1"}, {"driver.trend_cash_usd", "2.5"}}}));
  auto setups = configure_variants(*grid);
  ASSERT_TRUE(setups) << setups.error().message;
  auto base = load_configuration(folder.dir.path() / "korrin.toml");
  ASSERT_TRUE(base);
  // With nothing to override, the configured variant must equal the base file loaded on its own,
  // in both its parts.
  EXPECT_EQ((*setups)[0].configuration.config, base->config);
  EXPECT_EQ((*setups)[0].configuration.settings, base->settings);
  EXPECT_EQ((*setups)[1].configuration.config.kelly_fraction, 0.1);
  EXPECT_EQ((*setups)[1].configuration.settings.trend_cash_usd, 2.5);
  // Paths of the base file keep being taken from its folder.
  EXPECT_EQ((*setups)[1].configuration.settings.listing, base->settings.listing);
}

TEST(SweepGrid, BadGridsFailBeforeAnythingRunsNamingKeyAndVariant) {
  std::string too_many = "base = \"korrin.toml\"\n[grid]\n";
  for (const char* key :
       {"edge_threshold", "kelly_fraction", "bankroll_usd", "max_stake_usd",
        "max_open_exposure_usd", "priority_edge_cap", "edge_cap", "min_entry_price",
        "min_liquidity", "spread_factor", "scan_interval_min", "forecast_ttl_min"})
    too_many += fmt::format("{} = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]\n", key);
  struct Case {
    const char* name;
    const char* grid;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {"unknown key",
       "base = \"korrin.toml\"\n[grid]\nkely_fraction = [0.1]\n",
       {"[grid]", "'kely_fraction' is not a configuration key"}},
      {"unknown driver key",
       "base = \"korrin.toml\"\n[grid.driver]\ntrend_cash = [1.0]\n",
       {"'driver.trend_cash' is not a [driver] setting"}},
      {"unknown key in a variant",
       "base = \"korrin.toml\"\n[[variant]]\nname = \"a\"\nbankroll = 5.0\n",
       {"variant 'a'", "'bankroll' is not a configuration key"}},
      {"wrong type",
       "base = \"korrin.toml\"\n[grid]\nkelly_fraction = [0.1, \"half\"]\n",
       {"variant 'kelly_fraction=half'", "key 'kelly_fraction' must be a number"}},
      {"wrong type of a driver setting",
       "base = \"korrin.toml\"\n[[variant]]\nname = \"b\"\ndriver = { trend_cash_usd = -1.0 }\n",
       {"variant 'b'", "key 'driver.trend_cash_usd' must be a non-negative number"}},
      {"fails validation",
       "base = \"korrin.toml\"\n[[variant]]\nname = \"both\"\n"
       "driver = { listing_api = \"https://x.test\" }\n",
       {"variant 'both'", "'driver.listing' and 'driver.listing_api' are both set"}},
      {"empty grid", "base = \"korrin.toml\"\n[grid]\n", {"the grid lists no keys"}},
      {"empty list",
       "base = \"korrin.toml\"\n[grid]\nkelly_fraction = []\n",
       {"'kelly_fraction' lists no values"}},
      {"not a list",
       "base = \"korrin.toml\"\n[grid]\nkelly_fraction = 0.1\n",
       {"'kelly_fraction' must be a list of values"}},
      // 10^12 combinations in 500 bytes: refused before one is built.
      {"too many combinations",
       too_many.c_str(),
       {"[grid]", "the grid makes more than 100000 variants"}},
      {"neither grid nor variants",
       "base = \"korrin.toml\"\n",
       {"give either a [grid] table or [[variant]] tables"}},
      {"both grid and variants",
       "base = \"korrin.toml\"\n[grid]\nkelly_fraction = [0.1]\n[[variant]]\nname = \"a\"\n",
       {"give either a [grid] table or [[variant]] tables"}},
      {"no base", "[grid]\nkelly_fraction = [0.1]\n", {"'base' must name the base configuration"}},
      {"missing base file",
       "base = \"nowhere.toml\"\n[grid]\nkelly_fraction = [0.1]\n",
       {"cannot read the base configuration", "nowhere.toml"}},
      {"unnamed variant",
       "base = \"korrin.toml\"\n[[variant]]\nkelly_fraction = 0.1\n",
       {"variant 1 has no name"}},
      {"two variants of one name",
       "base = \"korrin.toml\"\n[[variant]]\nname = \"a\"\n[[variant]]\nname = \"a\"\n",
       {"two variants are named 'a'"}},
      {"stray key",
       "base = \"korrin.toml\"\nthreads = 4\n[grid]\nkelly_fraction = [0.1]\n",
       {"unknown key 'threads'"}},
      {"not TOML", "base = \n", {"grid file", "invalid TOML"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SweepFolder folder;
    const auto path = folder.grid(c.grid);
    auto grid = read_grid(path);
    Result<std::vector<VariantSetup>> setups =
        grid ? configure_variants(*grid)
             : Result<std::vector<VariantSetup>>(tl::unexpected(grid.error()));
    ASSERT_FALSE(setups);
    for (const auto& part : c.says)
      EXPECT_NE(setups.error().message.find(part), std::string::npos) << setups.error().message;
    // The sweep stops on it before any variant runs: no ledger is written.
    const auto out = folder.dir.path() / "out";
    EXPECT_FALSE(run_sweep({path, {kPeriod}, 1, out}));
    EXPECT_FALSE(std::filesystem::exists(out / "0.db"));
  }
}

TEST(SweepGrid, EveryListedKeyIsOneTheReadersRead) {
  // A table is the wrong type for every setting: a key the readers read fails naming it.
  auto base = config::parse_toml(
      "edge_threshold = 0.1\nkelly_fraction = 0.1\nbankroll_usd = 1.0\nmax_stake_usd = 1.0\n"
      "min_liquidity = 0.0\nscan_interval_min = 1\nforecast_ttl_min = 1\nmodels = []\n"
      "cities = []\ndb_path = \"x\"\nstations_path = \"y\"\n");
  ASSERT_TRUE(base);
  // The base must read without error by itself; only then does a failure further down come from
  // the key that was swapped.
  ASSERT_TRUE(config::read_config(*base));
  const auto keys = config::known_keys();
  // The loop shows that the listed keys are read, but it cannot notice a key absent from the list.
  // The fixed count fails when the list grows or shrinks, and has to be changed along with it.
  EXPECT_EQ(keys.size(), 24u);
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    toml::table document = *base;
    // Some keys are in the base already and others are not, so the call has to replace as well as
    // add. It works on a fresh copy, which leaves one wrong key per round.
    document.insert_or_assign(key, toml::table{});
    auto read = config::read_config(document);
    ASSERT_FALSE(read);
    // Position 0 means that the message starts with this key, so an error about some other key
    // does not pass.
    EXPECT_EQ(read.error().message.find("key '" + key + "' must be"), 0u) << read.error().message;
  }
  for (const auto key : driver_setting_keys()) {
    SCOPED_TRACE(key);
    // Doubled braces are how fmt writes a literal one: the line becomes `trend_cash_usd = {}`, an
    // empty table.
    auto parsed = parse_driver_settings(fmt::format("[driver]\n{} = {{}}\n", key), "/c.toml");
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().message.find(fmt::format("key 'driver.{}'", key)), std::string::npos)
        << parsed.error().message;
  }
}

// ---- Rows equal to the replays of the variants ----

class SweepRunTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so this grid and the ledgers written beside it
  // belong to one test only. The grid gives 2 x 1 x 2 = 4 variants.
  void SetUp() override {
    grid_path = folder.grid(R"(base = "korrin.toml"
[grid]
max_stake_usd = [5.0, 25.0]
enable_trend_entries = [true]
[grid.driver]
trend_cash_usd = [2.0, 5.0]
)");
  }

  SweepFolder folder;
  std::filesystem::path grid_path;
};

TEST_F(SweepRunTest, EachRowEqualsTheReplayOfItsVariant) {
  // Two jobs may finish in either order, yet rows[i] has to belong to variant i, because the loop
  // below pairs them by index.
  auto outcome = run_sweep({grid_path, {kPeriod}, 2, {}});
  ASSERT_TRUE(outcome) << outcome.error().message;
  auto grid = read_grid(grid_path);
  ASSERT_TRUE(grid);
  auto setups = configure_variants(*grid);
  ASSERT_TRUE(setups);
  ASSERT_EQ(outcome->rows.size(), 4u);
  bool differ = false;
  for (std::size_t i = 0; i < setups->size(); ++i) {
    const auto& setup = (*setups)[i];
    SCOPED_TRACE(setup.variant.name);
    // The variant's configuration written as a file beside the base one, as a person
    // replaying it by hand would.
    auto text = variant_toml(*grid, setup.variant);
    ASSERT_TRUE(text) << text.error().message;
    // The file has to lie in the same folder as the base: the station table and listing are named
    // relative to it.
    const auto config = folder.dir.write(fmt::format("variant-{}.toml", i), *text);
    auto loaded = load_configuration(config);
    ASSERT_TRUE(loaded) << loaded.error().message;
    // The written TOML must load to just what the sweep configured in memory, or the replay below
    // would be run with other settings than the row.
    EXPECT_EQ(loaded->config, setup.configuration.config);
    EXPECT_EQ(loaded->settings, setup.configuration.settings);
    // Each replay gets a ledger of its own, so the figures read back hold one variant's orders
    // only.
    const auto db = folder.dir.path() / fmt::format("replay-{}.db", i);
    auto replayed = run_replay(ReplayPlan{config, kPeriod, db});
    ASSERT_TRUE(replayed) << replayed.error().message;
    auto store = store::Store::open(db.string());
    ASSERT_TRUE(store);
    auto expected = store->sweep_figures();
    ASSERT_TRUE(expected);
    // The variant is not taken from the ledger but filled in by hand, and `complete` is run on the
    // figures, before they can equal a row of the sweep.
    expected->variant = setup.variant;
    sweep::complete(*expected);
    const auto& row = outcome->rows[i];
    EXPECT_EQ(row, *expected);
    EXPECT_FALSE(row.error);
    // Two runs that did nothing would also compare equal, so the row must hold orders, maker
    // quotes, a Brier score and days.
    EXPECT_GT(row.orders, 0u);
    EXPECT_GT(row.maker_placed, 0u);
    ASSERT_TRUE(row.brier);
    EXPECT_GT(row.days.size(), 0u);
    // Row 0 is the yardstick and one row that differs from it is enough. If settings were ignored
    // by sweep and replay alike, the equality above would still hold and only this would fail.
    if (i > 0 &&
        !(row.funnel == outcome->rows[0].funnel && row.net_pnl == outcome->rows[0].net_pnl))
      differ = true;
  }
  // The settings do reach the jobs.
  EXPECT_TRUE(differ);
}

TEST_F(SweepRunTest, OneJobAndTwoJobsGiveTheSameRowsAndKeptLedgersHoldThem) {
  auto one = run_sweep({grid_path, {kPeriod}, 1, {}});
  const auto ledgers = folder.dir.path() / "out" / "ledgers";
  // The first run keeps no ledgers and this one does, so equal rows show that neither the number
  // of jobs nor the ledger's place matters. The folder is two levels deep and does not exist yet.
  auto two = run_sweep({grid_path, {kPeriod}, 2, ledgers});
  ASSERT_TRUE(one) << one.error().message;
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_EQ(one->rows, two->rows);
  for (std::size_t i = 0; i < two->rows.size(); ++i) {
    SCOPED_TRACE(i);
    auto store = store::Store::open((ledgers / fmt::format("{}.db", i)).string());
    ASSERT_TRUE(store);
    auto row = store->sweep_figures();
    ASSERT_TRUE(row);
    row->variant = two->rows[i].variant;
    sweep::complete(*row);
    EXPECT_EQ(*row, two->rows[i]);
  }
  // A sweep never writes over a ledger.
  auto again = run_sweep({grid_path, {kPeriod}, 2, ledgers});
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message.find("exists already"), std::string::npos);
}

// TMPDIR set to a value while it lives, and back as it was after.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::filesystem::path& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  ScopedTmpdir(const ScopedTmpdir&) = delete;
  ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

 private:
  std::optional<std::string> old_;
};

std::vector<std::filesystem::path> entries(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    out.push_back(entry.path());
  return out;
}

// A ledger not kept lies in a file, not in memory (which a long period fills), and each goes
// as soon as its row is read, so that the disk holds one per thread at most.
TEST_F(SweepRunTest, LedgersNotKeptAreTemporaryFilesRemovedOnceTheirRowIsRead) {
  const auto temp = folder.dir.path() / "tmp";
  std::filesystem::create_directories(temp);
  auto kept = run_sweep({grid_path, {kPeriod}, 1, folder.dir.path() / "kept"});
  ASSERT_TRUE(kept) << kept.error().message;
  ScopedTmpdir scoped(temp);
  std::vector<std::vector<std::filesystem::path>> seen;  // TMPDIR's files after each row
  const auto progress = [&](const sweep::VariantResult&, std::size_t, std::size_t) {
    seen.push_back(entries(temp));
  };
  auto outcome = run_sweep({grid_path, {kPeriod}, 1, {}}, progress);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->rows, kept->rows);
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& files : seen) {
    ASSERT_EQ(files.size(), 1u) << "a ledger is left: " << files.back();
    EXPECT_EQ(files[0].filename().string().rfind("korrin-sweep-", 0), 0u) << files[0];
  }
  EXPECT_TRUE(entries(temp).empty());

  ScopedTmpdir missing(folder.dir.path() / "missing");
  auto refused = run_sweep({grid_path, {kPeriod}, 1, {}}, progress);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("TMPDIR"), std::string::npos) << refused.error().message;
  EXPECT_EQ(seen.size(), 4u);  // no variant ran
}

TEST_F(SweepRunTest, AVariantThatFailsWhileRunningGetsItsReasonAndTheOthersComplete) {
  auto period = Period::open({kPeriod});
  ASSERT_TRUE(period);
  auto grid = read_grid(grid_path);
  ASSERT_TRUE(grid);
  auto setups = configure_variants(*grid);
  ASSERT_TRUE(setups);
  auto stations = Stations::load(folder.dir.path() / "stations.toml");
  ASSERT_TRUE(stations);
  const std::size_t end = period->size();
  const auto bad = run_variant(*period, end, (*setups)[0], *stations,
                               (folder.dir.path() / "missing" / "x.db").string());
  ASSERT_TRUE(bad.error);
  EXPECT_NE(bad.error->find("cannot open the ledger"), std::string::npos) << *bad.error;
  EXPECT_EQ(bad.variant, (*setups)[0].variant);
  EXPECT_EQ(bad.orders, 0u);
  const auto good = run_variant(*period, end, (*setups)[1], *stations, ":memory:");
  EXPECT_FALSE(good.error);
  EXPECT_GT(good.orders, 0u);
}

// The example period with every reported sale cut to one share: sales no longer clear the
// queue ahead of a quote, so the fill model decides which quotes fill.
std::filesystem::path period_of_small_sales(const test_support::TempDir& dir) {
  const auto period = dir.path() / "small-sales";
  std::filesystem::copy(kPeriod, period, std::filesystem::copy_options::recursive);
  // Reads the original and not the copy, because opening the copy for writing on the next line
  // empties it.
  std::ifstream in(kPeriod / "timeline.jsonl");
  std::ofstream out(period / "timeline.jsonl", std::ios::trunc);
  for (std::string line; std::getline(in, line);) {
    // The JSON parser throws on empty input, so a blank line has to be skipped before it gets
    // there.
    if (line.empty()) continue;
    auto step = nlohmann::json::parse(line);
    // `value` gives "" when the message has no event_type, so other kinds of message pass through
    // with their contents unchanged.
    if (step.contains("message") && step["message"].value("event_type", "") == "last_trade_price")
      step["message"]["size"] = "1";
    out << step.dump() << '\n';
  }
  // Both streams close as the function returns, so the new timeline is flushed before the caller
  // loads the folder.
  return period;
}

// The fill model reaches the maker feed, and the report bands the variants that differ only in
// it; the walk-forward and its JSON come with them.
TEST(SweepReport, FillModelsFormABandAndTheReportCarriesTheWalkForward) {
  SweepFolder folder;
  const auto grid = folder.grid(R"(base = "korrin.toml"
[grid]
maker_queue_model = ["behind", "at_touch", "proportional"]
maker_queue_cancel_fraction = [1.0]
)");
  // The list of one cancel fraction applies to each of the three queue models, so there are 3 x 1
  // variants, in the order the models are listed.
  auto outcome = run_sweep({grid, {period_of_small_sales(folder.dir)}, 2, {}});
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_EQ(outcome->rows.size(), 3u);
  const auto& behind = outcome->rows[0];
  const auto& touch = outcome->rows[1];
  const auto& cancelled = outcome->rows[2];
  // Quotes are placed alike; the fill model changes only which of them fill.
  EXPECT_EQ(touch.maker_placed, behind.maker_placed);
  // Without this, the equality above would also hold for runs that placed no quotes.
  EXPECT_GT(behind.maker_placed, 0u);
  EXPECT_GT(touch.maker_filled, behind.maker_filled);
  // With the whole queue ahead cancelled, one-share sales fill a quote a share at a time: at
  // least as often as behind the queue, at most as often as at the touch.
  EXPECT_GE(cancelled.maker_filled, behind.maker_filled);
  EXPECT_LE(cancelled.maker_filled, touch.maker_filled);

  sweep::ReportOptions options;
  // Asking for folds is what brings the walk-forward into the report; the checks on it below
  // depend on this.
  options.folds = 2;
  const sweep::Report report = sweep::make_report(outcome->rows, options);
  ASSERT_EQ(report.bands.size(), 1u);
  // Members are indices into the rows, not names. The three variants differ in nothing but the
  // fill model, so they fall into one band.
  EXPECT_EQ(report.bands[0].members, (std::vector<std::size_t>{0, 1, 2}));
  const auto json = sweep_report_json(report);
  ASSERT_EQ(json["variants"].size(), 3u);
  EXPECT_EQ(json["fill_bands"][0]["variants"][1], touch.variant.name);
  // The rate is optional and is dereferenced here, which needs the at_touch variant to have placed
  // quotes; the checks above make sure of that.
  EXPECT_EQ(json["fill_bands"][0]["maker_fill_rate"][1], *touch.maker_fill_rate);
  ASSERT_TRUE(json["walk_forward"].is_object());
  EXPECT_EQ(json["walk_forward"]["metric"], "net_pnl");
  EXPECT_EQ(json["walk_forward"]["folds"].size(), report.walk_forward->folds.size());
  const std::string text = sweep_report_text(report);
  EXPECT_NE(text.find("walk-forward by net_pnl"), std::string::npos) << text;
  EXPECT_NE(text.find("fill-assumption bands"), std::string::npos) << text;
  EXPECT_NE(web::sweep_report(report).find("<svg"), std::string::npos);
}

TEST(SweepPeriods, SeveralFoldersReplayInTimeOrder) {
  // The example period twice is a period going back in time.
  auto twice = Period::open({kPeriod, kPeriod});
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message.find("starts before"), std::string::npos);
  auto once = Period::open({kPeriod});
  ASSERT_TRUE(once);
  // A data file named by two steps is read once while a step naming it is held.
  std::vector<std::shared_ptr<const Stretch>> held;
  std::map<std::filesystem::path, const std::string*> texts;
  for (std::size_t k = 0; k < once->places().size(); ++k) {
    auto stretch = once->stretch(k);
    ASSERT_TRUE(stretch) << stretch.error().message;
    held.push_back(*stretch);
    for (std::size_t i = 0; i < held.back()->steps.size(); ++i) {
      const auto& step = held.back()->steps[i];
      if (!needs_data(step) || step.file.empty()) continue;
      const auto& data = held.back()->data[i];
      ASSERT_TRUE(data && *data);
      if (!(*data)->text) continue;
      const auto [it, added] = texts.emplace(step.file, (*data)->text.get());
      EXPECT_EQ(it->second, (*data)->text.get()) << step.file;
    }
  }
}

// ---- Output ----

sweep::VariantResult row(std::string name, double net_pnl, std::optional<double> brier) {
  // What is not set here keeps its default, so a test states just the figures it sorts or prints.
  sweep::VariantResult r;
  r.variant.name = std::move(name);
  r.net_pnl = net_pnl;
  r.brier = brier;
  return r;
}

TEST(SweepOutput, SortsByTheChosenColumnBestFirstWithGapsAndFailuresLast) {
  std::vector<sweep::VariantResult> rows = {row("a", 1.0, 0.2), row("b", 3.0, std::nullopt),
                                            row("c", 2.0, 0.1), row("d", 9.0, 0.05)};
  // Row d has the best net_pnl (9.0) and the best Brier score (0.05), so it would come first in
  // both orders if its failure did not send it to the end.
  rows[3].error = "broke";
  struct Case {
    const char* column;
    std::vector<std::string> order;
  };
  // Best first depends on the column: net_pnl runs from high to low, while a Brier score is better
  // when low, giving c (0.1), a (0.2), then b, which has none.
  const Case cases[] = {
      {"net_pnl", {"b", "c", "a", "d"}},
      {"brier", {"c", "a", "b", "d"}},
      {"variant", {"a", "b", "c", "d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    auto sorted = sort_rows(rows, c.column);
    ASSERT_TRUE(sorted);
    std::vector<std::string> names;
    for (const auto& r : *sorted) names.push_back(r.variant.name);
    EXPECT_EQ(names, c.order);
  }
  // An unknown column is an error; "pnl" is not taken as short for net_pnl.
  EXPECT_FALSE(sort_rows(rows, "pnl"));
}

TEST(SweepOutput, CsvAndJsonCarryEveryFigure) {
  auto r = row("kelly_fraction=0.1 cities=[\"a\", \"b\"]", -1.5, std::nullopt);
  r.variant.settings = {{"kelly_fraction", "0.1"}};
  r.days = {{"2026-07-17", 2, 1, 10.0, -1.5}};
  r.funnel.candidate_count = 7;
  const std::string csv = sweep_csv({r}, setting_keys({r}));
  EXPECT_EQ(csv.substr(0, csv.find('\n'))
                .find("variant,kelly_fraction,orders,won,stake,fees,net_pnl,roi"),
            0u);
  EXPECT_NE(csv.find("\"kelly_fraction=0.1 cities=[\"\"a\"\", \"\"b\"\"]\",0.1,0,0,0,0,-1.5,"),
            std::string::npos)
      << csv;
  const auto json = sweep_json({r});
  ASSERT_EQ(json.size(), 1u);
  EXPECT_EQ(json[0]["settings"]["kelly_fraction"], "0.1");
  EXPECT_TRUE(json[0]["brier"].is_null());
  EXPECT_EQ(json[0]["net_pnl"], -1.5);
  EXPECT_EQ(json[0]["funnel"]["candidates"], 7);
  EXPECT_EQ(json[0]["days"][0]["date"], "2026-07-17");
  const std::string table = sweep_table({r});
  EXPECT_NE(table.find("-1.50"), std::string::npos) << table;
}

// A pivot of results.csv needs no parsing of names: one column per key of the grid, in the
// grid's order whatever the sort, holding what the variant's name shows (a string without
// its quotes), empty where a listed variant keeps the base configuration's value.
TEST(SweepOutput, CsvHasAColumnPerGridKeyAfterTheName) {
  const auto variant = [](std::string name, std::vector<sweep::Setting> settings) {
    sweep::VariantResult r;
    r.variant = {std::move(name), std::move(settings)};
    return r;
  };
  const std::vector<sweep::VariantResult> grid_order = {
      variant("base", {}),
      variant("cautious", {{"kelly_fraction", "0.1"}, {"driver.trend_cash_usd", "2.5"}}),
      variant("touch", {{"cities", "['London', 'Paris']"},
                        {"kelly_fraction", "0.25"},
                        {"maker_queue_model", "'at_touch'"}}),
      variant("quoted", {{"maker_queue_model", "\"behind\""}}),
  };
  const auto keys = setting_keys(grid_order);
  EXPECT_EQ(keys, (std::vector<std::string>{"kelly_fraction", "driver.trend_cash_usd", "cities",
                                            "maker_queue_model"}));
  auto sorted = sort_rows(grid_order, "variant");
  ASSERT_TRUE(sorted);
  const std::string csv = sweep_csv(*sorted, keys);
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = csv.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(csv.substr(at, end - at));
  ASSERT_EQ(lines.size(), 5u) << csv;
  EXPECT_EQ(
      lines[0].rfind(
          "variant,kelly_fraction,driver.trend_cash_usd,cities,maker_queue_model,orders,won,", 0),
      0u)
      << lines[0];
  const std::vector<std::string> starts = {"base,,,,,0,", "cautious,0.1,2.5,,,0,",
                                           "quoted,,,,behind,0,",
                                           "touch,0.25,,\"['London', 'Paris']\",at_touch,0,"};
  for (std::size_t i = 0; i < starts.size(); ++i) {
    SCOPED_TRACE(starts[i]);
    EXPECT_EQ(lines[i + 1].rfind(starts[i], 0), 0u) << lines[i + 1];
  }
}

// The sweep as a program: standard error holds the sweep's own lines, each variant's lines go
// to its file in --out (or, without --out, to standard error naming the variant), and
// results.csv carries the grid's values beside the names.
TEST(SweepProgram, VariantsLogToAFileEachAndTheCsvHoldsTheGridsValues) {
  SweepFolder folder;
  const auto grid_path = folder.grid(R"(base = "korrin.toml"
[grid]
max_stake_usd = [5.0, 25.0]
maker_queue_model = ["behind", "at_touch"]
)");
  auto grid = read_grid(grid_path);
  ASSERT_TRUE(grid) << grid.error().message;
  ASSERT_EQ(grid->variants.size(), 4u);
  constexpr const char* kWarn =
      "WARN korrin::maker: skipped malformed book message reason=unreadable price change";
  const auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  const auto out = folder.dir.path() / "out";
  const auto sweep = fmt::format("sweep '{}' '{}' --jobs 2", grid_path.string(), kPeriod.string());
  const auto logged = test_support::run_korrin(sweep + " --out '" + out.string() + "'");
  ASSERT_EQ(logged.exit_code, 0) << logged.err;
  const auto err = lines(logged.err);
  ASSERT_EQ(err.size(), 2u) << logged.err;
  EXPECT_EQ(err[0].rfind("sweep: 4 variants; parse ", 0), 0u) << err[0];
  EXPECT_EQ(err[1], fmt::format("sweep: the log of each variant is {}/INDEX.log (INDEX its place "
                                "in the grid, from 0); 4 of them hold warnings or errors",
                                (out / "logs").string()));
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto file = lines(test_support::slurp(out / "logs" / fmt::format("{}.log", i)));
    ASSERT_FALSE(file.empty());
    // After the UTC time of writing.
    EXPECT_EQ(file[0].substr(25),
              fmt::format("INFO korrin::driver: sweep variant index={} variant={}", i,
                          grid->variants[i].name));
    std::size_t warns = 0, cycles = 0;
    for (const std::string& line : file) {
      warns += line.ends_with(kWarn);
      cycles += line.find("INFO korrin::driver: scan cycle ") != std::string::npos;
      EXPECT_EQ(line.find("opened conservative maker simulation"), std::string::npos) << line;
    }
    EXPECT_EQ(warns, 1u);
    EXPECT_EQ(cycles, 14u);
  }
  // The grid's keys after the name, the values those of the name.
  const auto csv = lines(test_support::slurp(out / "results.csv"));
  ASSERT_EQ(csv.size(), 5u);
  EXPECT_EQ(csv[0].rfind("variant,maker_queue_model,max_stake_usd,orders,", 0), 0u) << csv[0];
  std::set<std::string> names;
  for (std::size_t i = 1; i < csv.size(); ++i) {
    std::istringstream cells(csv[i]);
    std::string name, model, stake;
    std::getline(cells, name, ',');
    std::getline(cells, model, ',');
    std::getline(cells, stake, ',');
    EXPECT_EQ(name, "maker_queue_model=" + model + " max_stake_usd=" + stake);
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 4u);

  // Without --out the variants' warnings come to standard error, each naming its variant.
  const auto shared = test_support::run_korrin(sweep + " --format csv");
  ASSERT_EQ(shared.exit_code, 0) << shared.err;
  std::set<std::string> warned;
  for (const std::string& line : lines(shared.err)) {
    if (line.rfind("sweep: ", 0) == 0) continue;
    ASSERT_EQ(line.rfind(std::string(kWarn) + " variant=", 0), 0u) << line;
    warned.insert(line.substr(std::string(kWarn).size() + 9));
  }
  std::set<std::string> all;
  for (const auto& v : grid->variants) all.insert(v.name);
  EXPECT_EQ(warned, all);
  EXPECT_EQ(shared.out, test_support::slurp(out / "results.csv"));
}

}  // namespace
}  // namespace korrin::driver
