// korrin as a program: its version, its exit codes and unknown commands, the level of its log
// lines (--log-level, KORRIN_LOG), the log file, the output of a command that ends with a
// summary, the User-Agent of its HTTP client, what it says about the configuration it reads
// (`korrin config`, unknown keys), scans, and the ledger a command uses.

#include <date/date.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "korrin/config.h"
#include "korrin/log.h"
#include "log/logging.h"
#include "run/exit_code.h"
#include "sources/fetch.h"
#include "sources/settings.h"
#include "support/config_text.h"
#include "support/mock_venue.h"
#include "support/paths.h"
#include "support/program.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"
#include "version.h"

namespace korrin {
namespace {

using test_support::ProgramRun;
using test_support::run_korrin;
using test_support::slurp;
using test_support::TempDir;

// The length of the UTC time to the millisecond and the space that start `line`; 0 without.
std::size_t utc_time_prefix(std::string_view line) {
  // A 0 in the shape stands for any digit, and every other character must match exactly. Only the
  // form is checked, so a month of 99 would pass. The full prefix is 25 characters long, with the
  // space at its end.
  constexpr std::string_view kShape = "0000-00-00T00:00:00.000Z ";
  // Returning early for a short line also keeps the loop from reading past its end.
  if (line.size() < kShape.size()) return 0;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool ok = kShape[i] == '0' ? line[i] >= '0' && line[i] <= '9' : line[i] == kShape[i];
    if (!ok) return 0;
  }
  return kShape.size();
}

// The line breaks are dropped, and a break at the very end of the text does not add an empty last
// line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A listing whose first entry is unreadable (a warning) and whose second is no weather event
// (a debug line); `korrin events` prints its count on standard output.
constexpr const char* kListing =
    R"([42, {"slug": "cup", "title": "Who wins the cup?", "endDate": "2026-07-18T12:00:00Z",
             "markets": []}])";
// The number 42 at index 0 of the listing causes this line, and the cup entry at index 1 causes
// the debug line after it. Both are compared in full, so a change to the wording in the program
// must be made here too.
constexpr const char* kWarnLine =
    "WARN korrin::driver: listed event unreadable index=0 reason=event is number, not an "
    "object\n";
constexpr const char* kDebugLine =
    "DEBUG korrin::driver: not a weather event index=1 title=Who wins the cup?\n";
constexpr const char* kEventsOut =
    "2 listed events: 0 weather events, 2 skipped (1 not a weather event, 1 unreadable)\n";

TEST(ProgramOptions, VersionIsTheProjectVersion) {
  const ProgramRun run = run_korrin("--version");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, std::string("korrin ") + driver::kVersion + "\n");
  EXPECT_EQ(run.err, "");
}

TEST(ProgramOptions, HelpListsEveryExitCodeTheProgramEndsWith) {
  const ProgramRun help = run_korrin("--help");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find(driver::exit_codes_help()), std::string::npos) << help.out;
  struct Case {
    const char* name;
    std::string args;
    int exit_code;
  };
  const Case cases[] = {
      {"done", "--version", 0},
      {"failed", "--config absent.toml config", 1},
      {"no --config", "events", 2},
      {"an unknown command", "evnts", 2},
      {"a value of the wrong type", "--config examples/korrin.toml explain abc", 104},
      {"a value not allowed", "--log-level loud --config examples/korrin.toml events", 105},
      {"a required argument missing", "--config examples/korrin.toml explain", 106},
      {"an argument not expected", "--config examples/korrin.toml scan extra", 109},
      {"an unknown option's value is no command", "--bogus value", 109},
      {"an option without its value", "--config", 114},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = run_korrin(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    // Each code starts a line of the list or is one of the parser's, named in its line.
    const std::string code = std::to_string(c.exit_code);
    EXPECT_TRUE(help.out.find("\n  " + code + " ") != std::string::npos ||
                help.out.find(" " + code + " a") != std::string::npos)
        << code;
  }
}

TEST(ProgramOptions, AnUnknownCommandIsAUsageErrorNamingTheNearestCommand) {
  struct Case {
    const char* name;
    std::string args;
    std::string err;
  };
  const Case cases[] = {
      {"a letter left out", "evnts", "korrin: unknown command 'evnts', did you mean 'events'?\n"},
      {"after options, before its own", "--config examples/korrin.toml confgi --format json",
       "korrin: unknown command 'confgi', did you mean 'config'?\n"},
      {"nothing near", "xyzzy",
       "korrin: unknown command 'xyzzy' (korrin --help lists the "
       "commands)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = run_korrin(c.args);
    EXPECT_EQ(run.exit_code, driver::exit_code(driver::Outcome::Usage));
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(ProgramOptions, LogLinesAtOrAboveTheLevelOfTheOptionOrElseTheEnvironment) {
  const TempDir dir;
  // The path is in single quotes so that it stays one argument if the folder name holds a space.
  const std::string events = "--config examples/korrin.toml events --listing '" +
                             dir.write("listing.json", kListing).string() + "'";
  struct Case {
    const char* name;
    std::string env;
    std::string before;  // options before the command's name
    std::string after;   // options after it
    bool warn;
    bool debug;
  };
  // An empty KORRIN_LOG acts like one that is not set. Trace shows the same two lines as debug for
  // this listing, and an option given after the command's name works like one before it.
  const Case cases[] = {
      {"default: info", "", "", "", true, false},
      {"empty KORRIN_LOG: info", "KORRIN_LOG=", "", "", true, false},
      {"KORRIN_LOG=debug", "KORRIN_LOG=debug", "", "", true, true},
      {"KORRIN_LOG=trace", "KORRIN_LOG=trace", "", "", true, true},
      {"KORRIN_LOG=error", "KORRIN_LOG=error", "", "", false, false},
      {"--log-level debug", "", "--log-level debug", "", true, true},
      {"--log-level warn", "", "--log-level warn", "", true, false},
      {"--log-level off", "", "--log-level off", "", false, false},
      {"--log-level after the command", "", "", "--log-level debug", true, true},
      {"the option over the environment", "KORRIN_LOG=debug", "--log-level error", "", false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run =
        run_korrin(c.before + " " + events + " " + c.after, test_support::source_dir(), c.env);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The output is the same at each level, because log lines go to standard error only.
    EXPECT_EQ(run.out, kEventsOut);
    std::string want;
    if (c.warn) want += kWarnLine;
    if (c.debug) want += kDebugLine;
    EXPECT_EQ(run.err, want);
  }
}

TEST(ProgramOptions, BadLogSettingsEndTheProgramWithOneError) {
  const TempDir dir;
  struct Case {
    const char* name;
    std::string env;
    std::string options;
    int exit_code;
    std::string error_starts;
  };
  // An unknown level in the option is refused with exit code 105 and a text without the "korrin: "
  // prefix. The bad environment value and the log file that is a folder both end with code 2 and
  // that prefix.
  const Case cases[] = {
      {"unknown KORRIN_LOG", "KORRIN_LOG=loud", "", 2, "korrin: KORRIN_LOG: unknown log level"},
      {"unknown --log-level", "", "--log-level loud", 105, "--log-level: loud not in"},
      {"log file a folder", "", "--log-file '" + dir.path().string() + "'", 2,
       "korrin: --log-file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = run_korrin(c.options + " --config examples/korrin.toml events",
                                      test_support::source_dir(), c.env);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.out, "");
    // Searching backwards from position 0 can only match at the very start, so this checks what
    // the error begins with and leaves the rest of the text open.
    EXPECT_EQ(run.err.rfind(c.error_starts, 0), 0u) << run.err;
  }
}

TEST(ProgramOptions, LogFileAppendsEveryLineAfterItsUtcTime) {
  const TempDir dir;
  const auto listing = dir.write("listing.json", kListing);
  const auto file = dir.path() / "logs" / "korrin.log";  // the folder is created
  const std::string args = "--log-level debug --log-file '" + file.string() +
                           "' --config examples/korrin.toml events --listing '" + listing.string() +
                           "'";
  const ProgramRun first = run_korrin(args);
  // The second run with the same file proves that it is appended to: two lines from each run must
  // give four. A file begun anew would hold only two.
  const ProgramRun second = run_korrin(args);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_EQ(second.exit_code, 0) << second.err;
  // Standard error is as without a file.
  EXPECT_EQ(first.err, std::string(kWarnLine) + kDebugLine);

  const auto written = lines_of(slurp(file));
  const auto want = lines_of(first.err + second.err);
  ASSERT_EQ(written.size(), want.size()) << slurp(file);
  for (std::size_t i = 0; i < written.size(); ++i) {
    SCOPED_TRACE(written[i]);
    const std::size_t prefix = utc_time_prefix(written[i]);
    ASSERT_GT(prefix, 0u);
    // Without its time, each line in the file must equal the line that went to standard error, in
    // the same order over both runs.
    EXPECT_EQ(written[i].substr(prefix), want[i]);
  }
}

TEST(LogOutput, RotatesTheFileBeyondItsSizeKeepingTheBackups) {
  const TempDir dir;
  driver::LogSetup setup;
  setup.level = "warn";
  setup.file = dir.path() / "korrin.log";
  setup.file_max_bytes = 300;
  setup.file_backups = 2;
  ASSERT_TRUE(driver::start_logging(setup));
  // About 90 bytes a line: four lines fill a file, 20 lines rotate it more than twice.
  for (int i = 0; i < 20; ++i) {
    // Twenty lines of about 90 bytes make some 1800 bytes, while three files of 300 bytes hold 900
    // at most. The oldest lines must therefore be dropped, and korrin.3.log must never appear.
    log::warn("korrin::test", "a line long enough to fill the file in a few lines",
              {{"n", std::to_string(i)}});
    log::info("korrin::test", "below the level, never written");
  }
  // Logging is stopped before the files are read, so that the checks see them in their final
  // state.
  driver::stop_logging();

  const std::string newest = slurp(dir.path() / "korrin.log");
  // The last line written, n=19, must be in the file without a number, since rotation moves older
  // lines to the numbered backups.
  EXPECT_NE(newest.find(" n=19\n"), std::string::npos) << newest;
  EXPECT_LE(newest.size(), setup.file_max_bytes);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "korrin.1.log"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "korrin.2.log"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "korrin.3.log"));
  for (const char* name : {"korrin.log", "korrin.1.log", "korrin.2.log"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(slurp(dir.path() / name).find("never written"), std::string::npos);
  }
}

// The lines of `path` without the UTC time before each.
std::vector<std::string> logged(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const std::string& line : lines_of(slurp(path)))
    out.push_back(line.substr(utc_time_prefix(line)));
  return out;
}

const log::Event kQuote{log::Level::Info,
                        "korrin::maker",
                        "opened conservative maker simulation",
                        {{"market", "m1"}, {"side", "NO"}, {"price", "0.480"}}};
constexpr const char* kQuoteLine =
    "korrin::maker: opened conservative maker simulation market=m1 side=NO price=0.480";

// A long-running command (maker, run) logs each quote at info; once a command says it ends
// with a summary, the same line (its target, text and fields) is at debug.
TEST(LogOutput, PerItemEventsGoToDebugOnceTheCommandEndsWithASummary) {
  struct Case {
    const char* level;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"debug",
       {std::string("INFO ") + kQuoteLine, "INFO korrin::test: cycle",
        std::string("DEBUG ") + kQuoteLine, "INFO korrin::test: cycle"}},
      {"info",
       {std::string("INFO ") + kQuoteLine, "INFO korrin::test: cycle", "INFO korrin::test: cycle"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    const TempDir dir;
    driver::LogSetup setup;
    setup.level = c.level;
    setup.file = dir.path() / "korrin.log";
    ASSERT_TRUE(driver::start_logging(setup));
    log::emit(kQuote);
    log::info("korrin::test", "cycle");
    driver::use_summary_output();
    log::emit(kQuote);
    log::info("korrin::test", "cycle");
    driver::stop_logging();
    EXPECT_EQ(logged(*setup.file), c.want);
  }
}

// A sweep's variants side by side: each thread's lines in its own file, after the line that
// names it, at the program's level and with its per-item rule; nothing of them in the
// program's log file, nothing of the program's in theirs.
TEST(LogOutput, ThreadLogFilesTakeTheirThreadsLinesAlone) {
  const TempDir dir;
  driver::LogSetup setup;
  setup.file = dir.path() / "korrin.log";
  ASSERT_TRUE(driver::start_logging(setup));
  driver::use_summary_output();
  std::uint64_t problems[2] = {};
  const auto variant = [&](int i) {
    auto file = driver::ThreadLogFile::open(
        dir.path() / (std::to_string(i) + ".log"),
        {log::Level::Info, "korrin::driver", "sweep variant", {{"index", std::to_string(i)}}});
    ASSERT_TRUE(file) << file.error().message;
    log::info("korrin::test", "cycle", {{"of", std::to_string(i)}});
    log::emit(kQuote);
    log::debug("korrin::test", "below the level");
    if (i == 1) log::warn("korrin::test", "odd", {{"of", "1"}});
    problems[i] = (*file)->problems();
  };
  std::thread first(variant, 0), second(variant, 1);
  first.join();
  second.join();
  log::warn("korrin::test", "the sweep's own");
  driver::stop_logging();

  EXPECT_EQ(logged(dir.path() / "0.log"),
            (std::vector<std::string>{"INFO korrin::driver: sweep variant index=0",
                                      "INFO korrin::test: cycle of=0"}));
  EXPECT_EQ(
      logged(dir.path() / "1.log"),
      (std::vector<std::string>{"INFO korrin::driver: sweep variant index=1",
                                "INFO korrin::test: cycle of=1", "WARN korrin::test: odd of=1"}));
  EXPECT_EQ(problems[0], 0u);
  EXPECT_EQ(problems[1], 1u);
  EXPECT_EQ(logged(*setup.file), (std::vector<std::string>{"WARN korrin::test: the sweep's own"}));
  // A file that cannot be opened (a folder) is an error naming it.
  auto folder = driver::ThreadLogFile::open(dir.path(), kQuote);
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().message.find(dir.path().string()), std::string::npos)
      << folder.error().message;
}

// The cells of an aligned table's line: runs of two spaces or more part them.
std::vector<std::string> cells_of(const std::string& line) {
  std::vector<std::string> cells;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t gap = line.find("  ", at);
    cells.push_back(line.substr(at, gap == std::string::npos ? std::string::npos : gap - at));
    if (gap == std::string::npos) break;
    at = line.find_first_not_of(' ', gap);
  }
  return cells;
}

// A configuration that sets some optional keys and leaves the rest to their defaults: the
// top-level key on line 14, the [driver] table on 15, its keys on 16 and 17.
std::string config_with_some_keys() {
  std::string text = test_support::config_head(15, "ledger/k.db");
  text.insert(text.find("[driver]\n"), "maker_queue_model = \"at_touch\"\n");
  return text + "listing = \"listing.json\"\nserve_port = 9000\n";
}

TEST(ProgramConfig, PrintsEverySettingInForceWithItsValueAndWhereItCameFrom) {
  const TempDir dir;
  const auto config = dir.write("korrin.toml", config_with_some_keys());
  const std::string folder = dir.path().string();
  const ProgramRun run = run_korrin("--config '" + config.string() + "' config");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ledger")) << "it reads no ledger";

  std::vector<std::string> keys = config::known_keys();
  for (const auto key : driver::driver_setting_keys())
    keys.push_back(fmt::format("driver.{}", key));
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), keys.size() + 1) << run.out;
  EXPECT_EQ(cells_of(lines[0]), (std::vector<std::string>{"key", "value", "source"}));
  std::map<std::string, std::vector<std::string>> rows;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto cells = cells_of(lines[i]);
    ASSERT_EQ(cells.size(), 3u) << lines[i];
    EXPECT_EQ(cells[0], keys[i - 1]);
    rows[cells[0]] = {cells[1], cells[2]};
  }
  struct Case {
    const char* key;
    std::string value;
    const char* source;
  };
  const Case cases[] = {
      {"edge_threshold", "0.08", "korrin.toml:1"},
      {"bankroll_usd", "1000.0", "korrin.toml:3"},  // written as an integer, read as a float
      {"models", R"(["gfs_seamless"])", "korrin.toml:8"},
      {"maker_queue_model", R"("at_touch")", "korrin.toml:14"},
      {"maker_queue_cancel_fraction", "0.5", "default"},
      {"skip_same_day", "true", "default"},
      {"db_path", "\"" + folder + "/ledger/k.db\"", "korrin.toml:12"},  // from the file's folder
      {"driver.listing", "\"" + folder + "/listing.json\"", "korrin.toml:16"},
      {"driver.serve_port", "9000", "korrin.toml:17"},
      {"driver.fees", "(not set)", "default"},
      {"driver.book_state", "\"" + folder + "/ledger/k.db.books.json\"", "default"},
      {"driver.forecast", R"("https://ensemble-api.open-meteo.com/v1/ensemble")", "default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(rows[c.key], (std::vector<std::string>{c.value, c.source}));
  }

  const ProgramRun json = run_korrin("--config '" + config.string() + "' config --format json");
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const auto shown = nlohmann::json::parse(json.out);
  ASSERT_EQ(shown.size(), keys.size());
  std::map<std::string, nlohmann::json> values;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(shown[i].at("key"), keys[i]);
    EXPECT_EQ(shown[i].at("source"), rows[keys[i]][1]);
    values[keys[i]] = shown[i].at("value");
  }
  // Typed as the setting is: a float stays a float, an unset setting is null.
  EXPECT_TRUE(values["bankroll_usd"].is_number_float());
  EXPECT_EQ(values["bankroll_usd"], 1000.0);
  EXPECT_TRUE(values["max_open_orders_per_event"].is_number_integer());
  EXPECT_EQ(values["models"], nlohmann::json::array({"gfs_seamless"}));
  EXPECT_EQ(values["driver.serve"], false);
  EXPECT_TRUE(values["driver.fees"].is_null());
  EXPECT_EQ(values["db_path"], folder + "/ledger/k.db");
}

TEST(ProgramConfig, UnknownKeysAreWarnedOfWithTheirLineAndANearMissNamed) {
  const TempDir dir;
  std::string misspelt = config_with_some_keys();
  misspelt.insert(misspelt.find("[driver]\n"), "maker_queue_modle = \"at_touch\"\n");
  misspelt += "settle_intervl_min = 10\n";
  const auto config = dir.write("korrin.toml", misspelt);
  dir.write("listing.json", "[]");  // what `events` reads
  std::string no_kelly = test_support::config_head(15);
  no_kelly.replace(no_kelly.find("kelly_fraction"), 14, "kelly_fractoin");
  const auto broken = dir.write("broken.toml", no_kelly);
  const std::string warnings =
      "WARN korrin::driver: unknown key 'maker_queue_modle' (korrin.toml:15), did you mean "
      "'maker_queue_model'?\n"
      "WARN korrin::driver: unknown key 'driver.settle_intervl_min' (korrin.toml:19), did you "
      "mean 'driver.settle_interval_min'?\n";
  struct Case {
    const char* name;
    std::string args;
    int exit_code;
    std::string err;
  };
  const Case cases[] = {
      {"korrin config", "--config '" + config.string() + "' config", 0, warnings},
      {"any other command", "--config '" + config.string() + "' events", 0, warnings},
      {"a misspelt required key", "--config '" + broken.string() + "' config", 1,
       "WARN korrin::driver: unknown key 'kelly_fractoin' (broken.toml:2), did you mean "
       "'kelly_fraction'?\n"
       "korrin: configuration file " +
           broken.string() +
           ": missing required key 'kelly_fraction', found 'kelly_fractoin' (broken.toml:2): "
           "a misspelling?\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = run_korrin(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(Fetch, SendsTheProgramVersionAsUserAgent) {
  httplib::Server server;
  std::string user_agent;
  server.Get("/ua", [&](const httplib::Request& req, httplib::Response& res) {
    user_agent = req.get_header_value("User-Agent");
    res.set_content("ok", "text/plain");
  });
  // The port is bound before the thread starts, so its number is known here and no fixed port can
  // clash with another program.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  const auto body = driver::fetch("http://127.0.0.1:" + std::to_string(port) + "/ua");
  server.stop();
  // The handler writes user_agent on a server thread, so it is read only after the server has
  // ended. The join also comes before the ASSERT, which could otherwise leave the test with the
  // thread still running.
  thread.join();
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(user_agent, std::string("korrin/") + driver::kVersion);
}

// The example's replay: its summary on standard output and, by default, the warnings alone
// on standard error (no progress line off a terminal, no line per quote); the lines of a
// level asked for come back, the quotes' at debug with their fields, and a log file keeps
// the info lines whatever standard error shows.
TEST(ProgramReplay, PrintsTheSummaryWithTheWarningsAloneUnlessALevelIsAsked) {
  constexpr const char* kWarn =
      "WARN korrin::maker: skipped malformed book message reason=unreadable price change";
  constexpr const char* kQuoteInfo = "INFO korrin::maker: opened conservative maker simulation ";
  constexpr const char* kQuoteDebug =
      "DEBUG korrin::maker: opened conservative maker simulation market=";
  constexpr const char* kCycle = "INFO korrin::driver: scan cycle listed=4 priced=4";
  struct Case {
    const char* name;
    std::string env;
    std::string options;
    std::size_t err_lines;    // all of them, when `cycles` is 0
    std::size_t cycles;       // scan cycle lines on standard error
    std::size_t quote_lines;  // at debug
  };
  const Case cases[] = {
      {"default", "", "", 1, 0, 0},
      {"--log-level info", "", "--log-level info", 0, 14, 0},
      {"KORRIN_LOG=info", "KORRIN_LOG=info", "", 0, 14, 0},
      {"--log-level debug", "", "--log-level debug", 0, 14, 198},
      {"default with a log file", "", "--log-file LOG", 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    std::string options = c.options;
    const auto log_file = dir.path() / "korrin.log";
    if (const auto at = options.find("LOG"); at != std::string::npos)
      options.replace(at, 3, "'" + log_file.string() + "'");
    const ProgramRun run =
        run_korrin(options + " --config examples/korrin.toml replay examples/period --db '" +
                       (dir.path() / "r.db").string() + "'",
                   test_support::source_dir(), c.env);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto out = lines_of(run.out);
    ASSERT_EQ(out.size(), 10u) << run.out;
    EXPECT_EQ(out[0].rfind("replayed 367 steps from ", 0), 0u) << out[0];
    const auto err = lines_of(run.err);
    std::size_t cycles = 0, quotes = 0, warns = 0;
    for (const std::string& line : err) {
      cycles += line.rfind(kCycle, 0) == 0;
      quotes += line.rfind(kQuoteDebug, 0) == 0;
      warns += line == kWarn;
      EXPECT_NE(line.rfind(kQuoteInfo, 0), 0u) << line;
      EXPECT_EQ(line.rfind("replay", 0), std::string::npos) << line;  // a progress line
    }
    EXPECT_EQ(warns, 1u) << run.err;
    if (c.cycles == 0) {
      EXPECT_EQ(err.size(), c.err_lines) << run.err;
    }
    EXPECT_EQ(cycles, c.cycles);
    EXPECT_EQ(quotes, c.quote_lines);
    if (options != c.options) {
      std::size_t filed = 0;
      for (const std::string& line : logged(log_file)) {
        filed += line.rfind(kCycle, 0) == 0;
        EXPECT_NE(line.rfind(kQuoteInfo, 0), 0u) << line;
      }
      EXPECT_EQ(filed, 14u);
    }
  }
}

// A timeline line with a number where a boolean belongs used to end `korrin replay` with a
// JSON library exception ("internal error: [json.exception.type_error.302]...").
TEST(ProgramReplay, AHostileTimelineEndsWithAnErrorNamingLineAndField) {
  TempDir dir;
  dir.write("timeline.jsonl",
            "{\"at\":\"2026-07-17T12:00:00Z\",\"type\":\"scan\"}\n"
            "{\"at\":\"2026-07-17T12:00:00Z\",\"type\":\"event\",\"slug\":\"s\",\"none\":1}\n");
  const auto config = test_support::source_dir() / "tests/fixtures/period/korrin.toml";
  const ProgramRun run =
      run_korrin("--config " + config.string() + " replay " + dir.path().string() + " --db " +
                 (dir.path() / "r.db").string());
  EXPECT_NE(run.exit_code, 0);
  EXPECT_NE(run.exit_code, -1) << "it ended by itself";
  EXPECT_NE(run.err.find("timeline.jsonl:2: \"none\" is not true or false"), std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("internal error"), std::string::npos) << run.err;
}

// ---- Scans as a program ----

// A folder to scan from files: the station TEST (UTC), a listing of five entries (an event at
// TEST tomorrow, one closed, one at a station the table lacks, one today, and an entry that
// is not an event) and a configuration whose forecasts come from forecast.json, written only
// when asked for.
class ScanProgram : public ::testing::Test {
 protected:
  ScanProgram() {
    const auto today = date::floor<date::days>(std::chrono::system_clock::now());
    tomorrow = date::format("%F", today + date::days(1));
    this_day = date::format("%F", today);
    nlohmann::json listing = nlohmann::json::array({
        event("ok", tomorrow, "TEST"),
        event("closed", tomorrow, "TEST", true),
        event("elsewhere", tomorrow, "ZZZZ"),
        event("today", this_day, "TEST"),
        42,
    });
    dir.write("listing.json", listing.dump());
    dir.write("stations.toml",
              "[[station]]\ncode='TEST'\ncity='Testville'\nlatitude=1\nlongitude=2\n"
              "timezone='UTC'\n");
    dir.write("obs-TEST.json", "[]");
    dir.write("korrin.toml", test_support::config_head(0) + fmt::format(R"(http_retries = 0
listing = "listing.json"
forecast = "{0}/forecast.json"
observations_url = "{0}/obs-{{station}}.json"
)",
                                                                        dir.path().string()));
  }

  static nlohmann::json event(const std::string& id, const std::string& day,
                              const std::string& station, bool closed = false) {
    nlohmann::json markets = nlohmann::json::array();
    for (const char* label : {"19°C or below", "20°C", "21°C", "22°C or above"}) {
      nlohmann::json m = test_support::market(id + "-" + label, label, nlohmann::json{{"rate", 0}});
      m["description"] = "Resolves by https://www.wunderground.com/history/daily/xx/" + station;
      markets.push_back(std::move(m));
    }
    nlohmann::json e = test_support::event(id, day, closed, markets);
    const auto ymd = *store::parse_timestamp(day + "T00:00:00Z");
    const date::year_month_day d{date::floor<date::days>(ymd)};
    e["title"] = fmt::format("Highest temperature in Testville on {} {}?",
                             date::format("%B", d.month()), unsigned(d.day()));
    return e;
  }

  // The source_health rows of the ledger: source, whether it succeeded, its failure's reason.
  std::vector<std::vector<std::string>> health(const char* sources) const {
    store::testing::RawDb db((dir.path() / "korrin.db").string());
    return db.rows(fmt::format(
        "SELECT source, last_success_ts IS NOT NULL, last_failure_reason FROM source_health "
        "WHERE source IN ({}) ORDER BY source",
        sources));
  }

  TempDir dir;
  std::string tomorrow, this_day;
};

// Every skipped event logged once at debug with its reason, the cycle's counts by reason, and
// a cycle that priced nothing because the forecasts failed ending as a failed job, exit 1.
TEST_F(ScanProgram, OnceSaysWhyEachEventIsSkippedAndFailsOnAForecastOutage) {
  const std::string args = "--log-level debug --config korrin.toml scan --once";
  const ProgramRun outage = run_korrin(args, dir.path());
  EXPECT_EQ(outage.exit_code, 1) << outage.err;
  const std::string why = "forecast for TEST: " + (dir.path() / "forecast.json").string() +
                          ": No such file or directory";
  for (const std::string& want : std::vector<std::string>{
           "DEBUG korrin::driver: event skipped event=nyc-closed reason=closed\n",
           std::string("DEBUG korrin::driver: event skipped event=nyc-elsewhere reason=station "
                       "not in table detail=ZZZZ\n"),
           "DEBUG korrin::driver: event skipped event=nyc-today reason=same day detail=" +
               this_day + "\n",
           "DEBUG korrin::driver: event skipped event=nyc-ok reason=no forecast detail=" + why +
               "\n",
           std::string("INFO korrin::driver: scan cycle listed=5 priced=0 skipped=4 "
                       "skipped_closed=1 skipped_station_not_in_table=1 skipped_same_day=1 "
                       "skipped_no_forecast=1 unreadable_entries=1 snapshots=0 "),
           "ERROR korrin::run: job failed job=scan reason=forecast service failed for 1 of 1 "
           "events: " +
               why + "\n",
           "korrin: scan failed: forecast service failed for 1 of 1 events: " + why + "\n",
       }) {
    EXPECT_NE(outage.err.find(want), std::string::npos) << want << "\n" << outage.err;
  }
  const auto skipped_lines = [](const std::string& err, const std::string& slug) {
    std::size_t n = 0;
    for (const std::string& line : lines_of(err)) {
      n += line.find("event skipped event=" + slug + " ") != std::string::npos;
    }
    return n;
  };
  EXPECT_EQ(skipped_lines(outage.err, "nyc-ok"), 1u) << "once per cycle";
  EXPECT_EQ(health("'forecast', 'listing'"),
            (std::vector<std::vector<std::string>>{{"forecast", "0", why}, {"listing", "1", ""}}));

  // With the forecast the event is priced and the cycle done; its failure stays on record.
  dir.write("forecast.json",
            test_support::forecast_body(date::year_month_day{
                date::floor<date::days>(*store::parse_timestamp(tomorrow + "T00:00:00Z"))}));
  const ProgramRun priced = run_korrin(args, dir.path());
  EXPECT_EQ(priced.exit_code, 0) << priced.err;
  EXPECT_NE(priced.err.find("INFO korrin::run: job done job=scan summary=priced 1 of 4 events (3 "
                            "skipped: closed 1, station not in table 1, same day 1), 4 snapshots"),
            std::string::npos)
      << priced.err;
  EXPECT_EQ(skipped_lines(priced.err, "nyc-ok"), 0u);
  EXPECT_EQ(health("'forecast'"), (std::vector<std::vector<std::string>>{{"forecast", "1", why}}));
}

// `korrin run` logs each scan as a job: a forecast outage is "job failed" with the source,
// and the dashboard of the ledger shows the forecast source failing with that reason.
TEST_F(ScanProgram, RunLogsAForecastOutageAsAFailedJobAndTheDashboardShowsIt) {
  const ProgramRun run = test_support::run_korrin_until({"--config", "korrin.toml", "run"},
                                                        "job failed job=scan", dir.path());
  EXPECT_EQ(run.exit_code, 0) << "stopped by SIGTERM\n" << run.err;
  const std::string why = "forecast for TEST: " + (dir.path() / "forecast.json").string() +
                          ": No such file or directory";
  EXPECT_NE(run.err.find("ERROR korrin::run: job failed job=scan reason=forecast service failed "
                         "for 1 of 1 events: " +
                         why + "\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("job done job=scan"), std::string::npos) << run.err;

  const ProgramRun page = run_korrin("--config korrin.toml dashboard --out page.html", dir.path());
  ASSERT_EQ(page.exit_code, 0) << page.err;
  const std::string html = slurp(dir.path() / "page.html");
  const auto row = html.find("<tr data-source=\"forecast\">");
  ASSERT_NE(row, std::string::npos) << html;
  const std::string forecast = html.substr(row, html.find("</tr>", row) - row);
  EXPECT_NE(forecast.find("失败中"), std::string::npos) << forecast;
  EXPECT_NE(forecast.find("<td class=\"reason\">" + why + "</td>"), std::string::npos) << forecast;
}

// ---- The ledger of a command ----

// Every file under `dir`, relative to it.
std::vector<std::string> files_under(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    out.push_back(entry.path().lexically_relative(dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// A second replay into one ledger would book a second run over the first: it is refused,
// saying what the ledger holds and the two ways on, and --resume books nothing twice.
TEST(ProgramReplay, ASecondReplayIntoOneLedgerIsRefusedAndResumeSkipsWhatItHolds) {
  TempDir dir;
  const std::string db = (dir.path() / "example.db").string();
  const std::string replay =
      "--config examples/korrin.toml replay examples/period --db '" + db + "'";
  const ProgramRun first = run_korrin(replay);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string ledger = slurp(db);

  const ProgramRun second = run_korrin(replay);
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err,
            "korrin: replay: the ledger " + db +
                " holds 8 paper orders, 2 shadow orders, 2 experiment orders, 198 maker quotes, 4 "
                "settlements, 364 snapshots, 14 paper cycles, 32 forecast batches, 96 forecasts, "
                "8 calibration observations, 4 experiment re-arm states, 4 source health records "
                "from a replay of " +
                (test_support::source_dir() / "examples" / "period").string() +
                " from 2026-07-16T11:00:00+00:00 up to 2026-07-19T08:50:00+00:00 (367 of 367 "
                "steps); replaying into it again would book a second run over the first. Give a "
                "new ledger (--db FILE), or continue that replay with --resume\n");
  EXPECT_EQ(slurp(db), ledger);

  const ProgramRun resumed = run_korrin(replay + " --resume");
  EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_EQ(resumed.out.rfind("replayed no steps in ", 0), 0u) << resumed.out;
  EXPECT_NE(resumed.out.find("\nresumed: skipped 367 steps up to 2026-07-19T08:50:00+00:00, "
                             "replayed into the ledger before\n"),
            std::string::npos)
      << resumed.out;
  // The ledger's figures are the first run's.
  EXPECT_NE(resumed.out.find("8 settled (8 won) gross +86.28"), std::string::npos) << resumed.out;
  EXPECT_EQ(resumed.err, "");
}

// `report --db` reads the example's ledger as the replay left it, names the service it is about
// to wait on before it waits, and makes no ledger of its configuration's.
TEST(ProgramLedger, ReportReadsTheLedgerOfDbAndNamesTheServiceBeforeWaiting) {
  httplib::Server forecasts;
  forecasts.Get("/v1/ensemble",
                [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  const int port = forecasts.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { forecasts.listen_after_bind(); });
  while (!forecasts.is_running()) std::this_thread::yield();

  TempDir dir;
  const auto examples = test_support::source_dir() / "examples";
  std::string toml = slurp(examples / "korrin.toml");
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/ensemble";
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\"../out/example.db\"", "\"never/korrin.db\""},
           {"\"stations.toml\"", "'" + (examples / "stations.toml").string() + "'"},
           {"\"listing.json\"", "'" + (examples / "listing.json").string() + "'\nforecast = '" +
                                    url + "'\nhttp_retries = 0"}}) {
    const auto at = toml.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    toml.replace(at, from.size(), to);
  }
  const auto config = dir.write("korrin.toml", toml);
  const std::string db = (dir.path() / "example.db").string();
  ASSERT_EQ(run_korrin("--config examples/korrin.toml replay examples/period --db '" + db + "'")
                .exit_code,
            0);
  const std::string ledger = slurp(db);

  const ProgramRun report =
      run_korrin("--config '" + config.string() + "' report --db '" + db + "'");
  forecasts.stop();
  thread.join();
  // The table is printed, and a report that priced nothing for the outage fails saying so.
  EXPECT_EQ(report.exit_code, 1) << report.err;
  EXPECT_EQ(report.out.rfind("event  bucket  bid  ask  quotes", 0), 0u) << report.out;
  EXPECT_NE(report.out.find("events not priced\n"), std::string::npos) << report.out;
  EXPECT_NE(report.err.find("korrin: report: forecast service failed for 2 of 2 events: forecast "
                            "for KLGA: " +
                            url + ": HTTP status 503\n"),
            std::string::npos)
      << report.err;
  const std::string said = "INFO korrin::driver: reading forecasts from a service url=" + url +
                           " timeout_s=20 retries=0\n";
  const auto named = report.err.find(said);
  const auto failed = report.err.find(url + ": HTTP status 503");
  EXPECT_NE(named, std::string::npos) << report.err;
  EXPECT_NE(failed, std::string::npos) << report.err;
  EXPECT_LT(named, failed);
  EXPECT_EQ(report.err.find(said, named + 1), std::string::npos) << "said once";
  EXPECT_EQ(slurp(db), ledger);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "never"));
}

// The commands that write a ledger write the one --db names (making it and its folder), not
// the one of db_path.
TEST(ProgramLedger, WritingCommandsUseTheLedgerOfDb) {
  TempDir dir;
  const auto fixture = test_support::source_dir() / "tests" / "fixtures" / "period";
  std::string toml = slurp(fixture / "korrin.toml");
  const std::string from = "db_path = \"replay.db\"\nstations_path = \"stations.toml\"\n";
  const auto at = toml.find(from);
  ASSERT_NE(at, std::string::npos);
  toml.replace(at, from.size(),
               "db_path = 'configured.db'\nstations_path = '" +
                   (fixture / "stations.toml").string() + "'\n[driver]\nlisting = '" +
                   (fixture / "listing-final.json").string() + "'\nforecast = '" +
                   (fixture / "forecast.json").string() + "'\nfees = '" +
                   (fixture / "fees.json").string() + "'\nobservations_url = '" +
                   (fixture / "observations.json").string() + "'\n");
  const auto config = dir.write("korrin.toml", toml);
  for (const char* command : {"scan --once", "settle", "calibrate"}) {
    SCOPED_TRACE(command);
    const auto db = dir.path() / "ledgers" / (std::string(command) + ".db");
    const ProgramRun run =
        run_korrin("--config '" + config.string() + "' " + command + " --db '" + db.string() + "'");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(std::filesystem::is_regular_file(db));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "configured.db"));
  }
}

// The commands that only read a ledger fail naming the missing file, and make neither it nor
// its folder: not with --db, not at db_path of the configuration.
TEST(ProgramLedger, ReadingCommandsOnAMissingLedgerMakeNothing) {
  TempDir dir;
  const auto missing = dir.path() / "sub" / "none.db";
  const auto configured = test_support::source_dir() / "tests/fixtures/period/korrin.toml";
  // The fixture's configuration names replay.db beside it, which no test writes.
  const auto beside = configured.parent_path() / "replay.db";
  ASSERT_FALSE(std::filesystem::exists(beside));
  const std::string page = (dir.path() / "page.html").string();
  struct Case {
    const char* name;
    std::string args;
    std::string prefix;  // of the error line
    std::filesystem::path ledger;
  };
  const std::string db = " --db '" + missing.string() + "'";
  const Case cases[] = {
      {"report", "report" + db, "korrin: ", missing},
      {"dashboard", "dashboard --out '" + page + "'" + db, "korrin: dashboard: ", missing},
      {"verify", "verify" + db, "korrin: verify: ", missing},
      {"explain", "explain 1" + db, "korrin: explain: ", missing},
      {"report at db_path", "report", "korrin: ", beside},
      {"verify at db_path", "verify", "korrin: verify: ", beside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = run_korrin("--config '" + configured.string() + "' " + c.args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err.rfind(c.prefix + "no ledger at " + c.ledger.string() + ": no such file", 0),
              0u)
        << run.err;
    EXPECT_EQ(files_under(dir.path()), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(beside));
  }
}

}  // namespace
}  // namespace korrin
