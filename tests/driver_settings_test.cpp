// What the driver says about the configuration file it reads: the keys no reader asks for,
// with their lines and the key each was probably meant to be, and a missing required key's
// near miss.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korrin/log.h"
#include "sources/settings.h"
#include "sources/settings_toml.h"
#include "support/config_text.h"
#include "support/temp_dir.h"

namespace korrin::driver {
namespace {

using test_support::config_head;
using test_support::TempDir;

// Runs the driver's configuration checks on small TOML texts made from config_head. The tests take
// the stages in turn: unknown_keys finds the keys in a parsed document, unknown_key_warning words
// one of them, and load_configuration does the whole job on a file, logging warnings and returning
// an error for a missing required key. The expected line numbers depend on the length of
// config_head, so a line added there shifts them throughout.
TEST(UnknownKeys, NamedInFileOrderWithTheirLineAndNearestKnownKey) {
  // config_head: 13 lines of top-level keys, then "[driver]" on line 14.
  struct Case {
    const char* name;
    std::string top;     // top-level lines, after those of config_head
    std::string driver;  // lines of the [driver] table
    std::vector<UnknownKey> want;
  };
  const Case cases[] = {
      {"every key known", "maker_queue_model = \"at_touch\"\n", "serve = true\n", {}},
      {"a misspelt top-level key",
       "maker_queue_modle = \"at_touch\"\n",
       "",
       {{"maker_queue_modle", 14, "maker_queue_model"}}},
      {"a misspelt [driver] key",
       "",
       "settle_intervl_min = 10\n",
       {{"driver.settle_intervl_min", 15, "driver.settle_interval_min"}}},
      {"nothing near",
       "colour = \"blue\"\n",
       "zzz = 1\n",
       {{"colour", 14, std::nullopt}, {"driver.zzz", 16, std::nullopt}}},
      {"a [driver] key at the top level",
       "book_poll_s = 2\n",
       "",
       {{"book_poll_s", 14, "driver.book_poll_s"}}},
      {"a top-level key below [driver]",
       "",
       "enable_yes = true\n",
       {{"driver.enable_yes", 15, "enable_yes"}}},
      {"case differs", "Kelly_Fraction = 0.5\n", "", {{"Kelly_Fraction", 14, "kelly_fraction"}}},
      {"a misspelt table", "[drivr]\nserve = true\n", "", {{"drivr", 14, "driver"}}},
      {"a quoted key is named as written",
       "\"driver.serve\" = true\n",
       "\"a b\" = 1\n",
       {{"\"driver.serve\"", 14, std::nullopt}, {"driver.\"a b\"", 16, std::nullopt}}},
      {"in the order of the file, not of the keys",
       "zeta = 1\nalpha = 2\n",
       "",
       {{"zeta", 14, std::nullopt}, {"alpha", 15, std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The top-level lines go before [driver], or they would be read as its keys.
    std::string text = config_head(15);
    text.insert(text.find("[driver]\n"), c.top);
    // config_head ends inside [driver], so appended lines become keys of that table.
    text += c.driver;
    const auto document = config::parse_toml(text);
    ASSERT_TRUE(document) << document.error().message;
    const auto got = unknown_keys(*document);
    // Stops the case on a wrong count, since the loop below uses the positions of `got` to index
    // `want`.
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].key, c.want[i].key);
      EXPECT_EQ(got[i].line, c.want[i].line) << got[i].key;
      EXPECT_EQ(got[i].suggestion, c.want[i].suggestion) << got[i].key;
    }
  }
}

TEST(UnknownKeys, WarningNamesTheLineAndTheSuggestion) {
  struct Case {
    UnknownKey key;
    const char* want;
  };
  const Case cases[] = {
      {{"maker_queue_modle", 12, "maker_queue_model"},
       "unknown key 'maker_queue_modle' (korrin.toml:12), did you mean 'maker_queue_model'?"},
      {{"colour", 3, std::nullopt}, "unknown key 'colour' (korrin.toml:3)"},
      {{"colour", 0, std::nullopt}, "unknown key 'colour' (korrin.toml)"},
      {{"driver.enable_yes", 40, "enable_yes"},
       "unknown key 'driver.enable_yes' (korrin.toml:40), did you mean 'enable_yes'? (a "
       "top-level key must come before the first [table])"},
      {{"book_poll_s", 8, "driver.book_poll_s"},
       "unknown key 'book_poll_s' (korrin.toml:8), did you mean 'driver.book_poll_s'?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(unknown_key_warning(c.key, "korrin.toml"), c.want);
  }
}

TEST(LoadConfiguration, WarnsOncePerUnknownKeyAndFileHoweverOftenLoaded) {
  const TempDir dir;
  const std::string text = config_head(15) + "settle_intervl_min = 10\n";
  const auto first = dir.write("korrin.toml", text);
  const auto second = dir.write("other.toml", text);
  // Has to exist before the first load, because the warning comes with that load and is not
  // repeated.
  log::CapturingSink sink;
  ASSERT_TRUE(load_configuration(first));
  ASSERT_TRUE(load_configuration(first));  // a long-running command loads it for every job
  ASSERT_TRUE(load_configuration(second));
  // One entry for each file, in the order of loading: the same key in a second file is warned
  // about again. The text shows the bare file name, although the path loaded is a full one.
  const std::vector<std::string> want{
      "unknown key 'driver.settle_intervl_min' (korrin.toml:15), did you mean "
      "'driver.settle_interval_min'?",
      "unknown key 'driver.settle_intervl_min' (other.toml:15), did you mean "
      "'driver.settle_interval_min'?",
  };
  std::vector<std::string> warned;
  for (const log::Event& e : sink.events()) {
    EXPECT_EQ(e.level, log::Level::Warn);
    EXPECT_EQ(e.target, "korrin::driver");
    warned.push_back(e.message);
  }
  EXPECT_EQ(warned, want);
}

TEST(LoadConfiguration, AMissingRequiredKeyNamesItsNearMiss) {
  const TempDir dir;
  // config_head without its kelly_fraction line (line 2), and what stands in for it.
  std::string head = config_head(15);
  head.erase(head.find("kelly_fraction = 0.25\n"), std::string("kelly_fraction = 0.25\n").size());
  struct Case {
    const char* name;
    std::string top;
    std::string driver;
    std::string want;  // the message after "configuration file PATH: "
  };
  const Case cases[] = {
      {"misspelt", "kelly_fractoin = 0.25\n", "",
       "missing required key 'kelly_fraction', found 'kelly_fractoin' (korrin.toml:13): a "
       "misspelling?"},
      {"written below [driver]", "", "kelly_fraction = 0.25\n",
       "missing required key 'kelly_fraction', found 'driver.kelly_fraction' (korrin.toml:14): "
       "a top-level key must come before the first [table]"},
      {"nothing near", "colour = 0.25\n", "", "missing required key 'kelly_fraction'"},
  };
  const log::CapturingSink warnings;  // the unknown keys' own warnings, tested above
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = head;
    text.insert(text.find("[driver]\n"), c.top);
    text += c.driver;
    const auto path = dir.write("korrin.toml", text);
    const auto loaded = load_configuration(path);
    // The missing key fails the load, whereas an unknown key alone only warns, as the test above
    // shows.
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, "configuration file " + path.string() + ": " + c.want);
  }
}

}  // namespace
}  // namespace korrin::driver
