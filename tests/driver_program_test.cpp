// korrin as a program: its version, the level of its log lines (--log-level, KORRIN_LOG),
// the log file, the User-Agent of its HTTP client, and the ledger a command uses.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "commands/logging.h"
#include "log.h"
#include "sources/fetch.h"
#include "support/paths.h"
#include "support/program.h"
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
  constexpr std::string_view kShape = "0000-00-00T00:00:00.000Z ";
  if (line.size() < kShape.size()) return 0;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool ok = kShape[i] == '0' ? line[i] >= '0' && line[i] <= '9' : line[i] == kShape[i];
    if (!ok) return 0;
  }
  return kShape.size();
}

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

TEST(ProgramOptions, LogLinesAtOrAboveTheLevelOfTheOptionOrElseTheEnvironment) {
  const TempDir dir;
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
    log::warn("korrin::test", "a line long enough to fill the file in a few lines",
              {{"n", std::to_string(i)}});
    log::info("korrin::test", "below the level, never written");
  }
  driver::stop_logging();

  const std::string newest = slurp(dir.path() / "korrin.log");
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

TEST(Fetch, SendsTheProgramVersionAsUserAgent) {
  httplib::Server server;
  std::string user_agent;
  server.Get("/ua", [&](const httplib::Request& req, httplib::Response& res) {
    user_agent = req.get_header_value("User-Agent");
    res.set_content("ok", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  const auto body = driver::fetch("http://127.0.0.1:" + std::to_string(port) + "/ua");
  server.stop();
  thread.join();
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(user_agent, std::string("korrin/") + driver::kVersion);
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
                "8 calibration observations, 4 experiment re-arm states from a replay of " +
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
  EXPECT_EQ(report.exit_code, 0) << report.err;
  EXPECT_EQ(report.out.rfind("event  bucket  bid  ask  quotes", 0), 0u) << report.out;
  EXPECT_NE(report.out.find("events not priced\n"), std::string::npos) << report.out;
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
