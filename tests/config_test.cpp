// The settings record from TOML, its defaults and errors, and the city filter.

#include "korrin/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "korrin/config_toml.h"

namespace korrin::config {
namespace {

// Checks settings loading on small TOML texts derived from one valid document that holds only the
// keys without defaults. Tests append optional keys to it or swap one line through with_line, then
// inspect the loaded record or the error message. A further test works on the parsed table and
// compares required_keys with what read_config really demands. The city filter is tested on Config
// objects built directly, without any TOML.
const char* const kRequired = R"(
edge_threshold = 0.08
kelly_fraction = 0.25
bankroll_usd = 1000
max_stake_usd = 25.5
min_liquidity = 500
scan_interval_min = 15
forecast_ttl_min = 60
models = ["ecmwf_ifs025", "gfs_seamless"]
cities = []
db_path = "out/korrin.db"
stations_path = "stations.toml"
)";

// kRequired with the line of `key` replaced by `line` (or dropped when `line` is empty).
std::string with_line(const std::string& key, const std::string& line) {
  std::string text = kRequired;
  // The newline in front anchors the key to the start of a line, and the " =" after it rules out
  // longer keys with the same beginning. The first key is found too, because the raw string opens
  // with a newline.
  const auto start = text.find("\n" + key + " =");
  EXPECT_NE(start, std::string::npos) << key;
  const auto end = text.find('\n', start + 1);
  // The range runs from the first character of the line through its closing newline, so dropping a
  // key leaves no blank line and a replacement has to bring its own newline.
  text.replace(start + 1, end - start, line.empty() ? "" : line + "\n");
  return text;
}

TEST(ParseConfig, RequiredKeysOnlyGiveTheDefaults) {
  const auto c = parse_config(kRequired);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->edge_threshold, 0.08);
  EXPECT_EQ(c->kelly_fraction, 0.25);
  EXPECT_EQ(c->bankroll_usd, 1000.0);  // an integer for a float key is converted
  EXPECT_EQ(c->max_stake_usd, 25.5);
  EXPECT_EQ(c->min_liquidity, 500.0);
  // Counts are compared with unsigned literals; unlike the float keys, they do not accept 60.0, as
  // the refusal table shows.
  EXPECT_EQ(c->scan_interval_min, 15u);
  EXPECT_EQ(c->forecast_ttl_min, 60u);
  EXPECT_EQ(c->models, (std::vector<std::string>{"ecmwf_ifs025", "gfs_seamless"}));
  EXPECT_TRUE(c->cities.empty());
  EXPECT_EQ(c->db_path, "out/korrin.db");
  EXPECT_EQ(c->stations_path, "stations.toml");

  // None of the keys from here on appear in kRequired, so these values are the defaults.
  EXPECT_EQ(c->max_open_exposure_usd, 800.0);
  EXPECT_EQ(c->priority_edge_cap, 0.2);
  EXPECT_EQ(c->max_open_orders_per_event, 2u);
  EXPECT_TRUE(c->skip_same_day);
  EXPECT_EQ(c->spread_factor, 1.2);
  EXPECT_FALSE(c->enable_yes);
  EXPECT_FALSE(c->enable_trend_entries);
  EXPECT_EQ(c->edge_cap, 0.3);
  EXPECT_EQ(c->min_entry_price, 0.1);
  EXPECT_EQ(c->maker_queue_model, QueueModel::Behind);
  EXPECT_EQ(c->maker_queue_cancel_fraction, 0.5);
  EXPECT_TRUE(c->cities_blacklist.empty());
  EXPECT_TRUE(c->deterministic_models.empty());
}

TEST(ParseConfig, EveryOptionalKeyIsRead) {
  // Each known key here is set to something other than its default, so a key that is silently
  // skipped fails its check below. The unknown key and the [driver] table must not cause an error.
  const std::string text = std::string(kRequired) + R"(
max_open_exposure_usd = 300
priority_edge_cap = 0.15
max_open_orders_per_event = 1
skip_same_day = false
spread_factor = 1.5
enable_yes = true
enable_trend_entries = true
edge_cap = 0.25
min_entry_price = 0.05
maker_queue_model = "proportional"
maker_queue_cancel_fraction = 1
cities_blacklist = ["Ankara"]
deterministic_models = ["ecmwf_ifs"]
unknown_key = "ignored"

[driver]
edge_threshold = "tables are not read"
)";
  const auto c = parse_config(text);
  ASSERT_TRUE(c) << c.error().message;
  // Still the top-level value: the key of the same name under [driver] belongs to that table, and
  // its text value would be a type error if it were read.
  EXPECT_EQ(c->edge_threshold, 0.08);
  EXPECT_EQ(c->max_open_exposure_usd, 300.0);
  EXPECT_EQ(c->priority_edge_cap, 0.15);
  EXPECT_EQ(c->max_open_orders_per_event, 1u);
  EXPECT_FALSE(c->skip_same_day);
  EXPECT_EQ(c->spread_factor, 1.5);
  EXPECT_TRUE(c->enable_yes);
  EXPECT_TRUE(c->enable_trend_entries);
  EXPECT_EQ(c->edge_cap, 0.25);
  EXPECT_EQ(c->min_entry_price, 0.05);
  EXPECT_EQ(c->maker_queue_model, QueueModel::Proportional);
  // Covers two rules: an integer is accepted for a float key, and the upper limit of 1 is itself
  // allowed.
  EXPECT_EQ(c->maker_queue_cancel_fraction, 1.0);
  EXPECT_EQ(c->cities_blacklist, std::vector<std::string>{"Ankara"});
  EXPECT_EQ(c->deterministic_models, std::vector<std::string>{"ecmwf_ifs"});
}

// Required means present, not filled: an empty path and an empty model list both load.
TEST(ParseConfig, EmptyRequiredValuesLoad) {
  const auto c = parse_config(with_line("db_path", "db_path = \"\""));
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->db_path, "");
  EXPECT_TRUE(parse_config(with_line("models", "models = []")));
}

TEST(ParseConfig, RefusedDocumentsNameTheKey) {
  struct Case {
    const char* name;
    std::string text;
    const char* want_in_message;
  };
  const Case cases[] = {
      {"missing models", with_line("models", ""), "missing required key 'models'"},
      {"misspelt key is ignored, the real one is missing",
       with_line("edge_threshold", "edge_treshold = 0.08"),
       "missing required key 'edge_threshold'"},
      {"missing stations_path", with_line("stations_path", ""), "'stations_path'"},
      {"text for a float", with_line("bankroll_usd", "bankroll_usd = \"1000\""), "'bankroll_usd'"},
      {"boolean for a float", with_line("kelly_fraction", "kelly_fraction = true"),
       "'kelly_fraction'"},
      {"fraction for a count", with_line("scan_interval_min", "scan_interval_min = 1.5"),
       "'scan_interval_min'"},
      {"float for a count", with_line("forecast_ttl_min", "forecast_ttl_min = 60.0"),
       "'forecast_ttl_min'"},
      {"negative count", kRequired + std::string("max_open_orders_per_event = -1\n"),
       "'max_open_orders_per_event'"},
      {"number for a boolean", kRequired + std::string("skip_same_day = 1\n"), "'skip_same_day'"},
      {"text for a boolean", kRequired + std::string("enable_yes = \"true\"\n"), "'enable_yes'"},
      {"numbers in a list", with_line("cities", "cities = [1, 2]"), "'cities'"},
      {"text for a list", with_line("models", "models = \"gfs_seamless\""), "'models'"},
      {"nested list", kRequired + std::string("cities_blacklist = [[\"Paris\"]]\n"),
       "'cities_blacklist'"},
      {"number for a text", with_line("db_path", "db_path = 3"), "'db_path'"},
      {"unknown queue model", kRequired + std::string("maker_queue_model = \"ahead\"\n"),
       "'maker_queue_model' at line 13, column 21 must be \"behind\", \"at_touch\" or "
       "\"proportional\""},
      {"queue model not a text", kRequired + std::string("maker_queue_model = 1\n"),
       "'maker_queue_model'"},
      {"cancel fraction above 1", kRequired + std::string("maker_queue_cancel_fraction = 1.5\n"),
       "'maker_queue_cancel_fraction' at line 13, column 31 must be a number from 0 to 1"},
      {"negative cancel fraction", kRequired + std::string("maker_queue_cancel_fraction = -0.1\n"),
       "'maker_queue_cancel_fraction'"},
      {"table for a required key", with_line("stations_path", "") + "[stations_path]\nx = 1\n",
       "'stations_path'"},
      {"invalid TOML", kRequired + std::string("edge_cap = \n"), "invalid TOML at line 13"},
      {"duplicate key", kRequired + std::string("edge_threshold = 0.1\n"), "invalid TOML"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parse_config(c.text);
    // Must stop the test here, since error() may be read only when parsing failed.
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.want_in_message), std::string::npos) << r.error().message;
  }
}

TEST(ParseConfig, RequiredKeysAreTheKnownKeysWithoutWhichReadingFails) {
  // Adds one optional key, so that erasing is also tried on an optional key that is present; for
  // the other optional keys the erase changes nothing.
  const auto document = parse_toml(std::string(kRequired) + "max_open_exposure_usd = 300\n");
  ASSERT_TRUE(document) << document.error().message;
  const auto required = required_keys();
  EXPECT_EQ(required.size(), 11u);
  for (const std::string& key : known_keys()) {
    SCOPED_TRACE(key);
    // A fresh copy for each key, so exactly one key is missing at a time.
    toml::table without = *document;
    without.erase(key);
    const bool is_required = std::find(required.begin(), required.end(), key) != required.end();
    // Works in both directions: it fails for a listed key that reading can do without, and for an
    // unlisted key whose absence makes reading fail.
    EXPECT_EQ(!read_config(without), is_required);
  }
}

TEST(CityAllowed, AllowListBlacklistAndAsciiFolding) {
  // With an empty allow list, any city passes that is not blacklisted.
  Config c;
  c.cities_blacklist = {"Ankara"};
  EXPECT_FALSE(c.city_allowed("ankara"));
  EXPECT_TRUE(c.city_allowed("Paris"));

  c.cities = {"Paris"};
  c.cities_blacklist = {};
  EXPECT_TRUE(c.city_allowed("PARIS"));
  EXPECT_FALSE(c.city_allowed("Ankara"));
  EXPECT_FALSE(c.city_allowed("Paris "));  // no trimming
  EXPECT_FALSE(c.city_allowed("Par"));     // no prefix match
  // The city is now on both lists, and the blacklist wins, whatever the case of the letters.
  c.cities_blacklist = {"paris"};
  EXPECT_FALSE(c.city_allowed("Paris"));
  EXPECT_FALSE(c.city_allowed("PARIS"));

  Config accents;
  accents.cities = {"\u00c9vora"};                   // upper-case E acute
  EXPECT_FALSE(accents.city_allowed("\u00e9vora"));  // lower-case e acute does not fold
  // The accented capital is the same in both spellings and only the ASCII letters after it differ
  // in case, so this matches while the lower-case accent above does not.
  EXPECT_TRUE(accents.city_allowed("\u00c9VORA"));
}

}  // namespace
}  // namespace korrin::config
