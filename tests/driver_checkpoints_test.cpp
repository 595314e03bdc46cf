// Checkpoints of a replay (jobs/checkpoints.h), the replays that start from them, and the
// re-runs of `korrin explain --recording` that continue them.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "commands/explain_command.h"
#include "jobs/checkpoints.h"
#include "jobs/explain_rerun.h"
#include "jobs/replay.h"
#include "korrin/store.h"
#include "record/period.h"
#include "support/paths.h"
#include "support/program.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace korrin::driver {
namespace {

using nlohmann::json;
using store::testing::RawDb;

const std::filesystem::path kExample = test_support::source_dir() / "examples" / "period";
const std::filesystem::path kConfig = test_support::source_dir() / "examples" / "korrin.toml";
const std::filesystem::path kStations = test_support::source_dir() / "examples" / "stations.toml";

using Rows = std::map<std::string, std::vector<std::vector<std::string>>>;

// Every row of every table of the ledger at `db`, table by table in id order; bot_meta by key
// and without the rows a checkpoint adds.
Rows ledger_rows(const std::filesystem::path& db) {
  RawDb raw(db.string());
  Rows out;
  for (const auto& table : raw.rows("SELECT name FROM sqlite_schema WHERE type = 'table'")) {
    out[table[0]] =
        raw.rows(table[0] == "bot_meta" ? "SELECT * FROM bot_meta WHERE key NOT LIKE "
                                          "'checkpoint_%' ORDER BY key"
                                        : "SELECT * FROM " + table[0] + " ORDER BY rowid");
  }
  return out;
}

std::string meta(const std::filesystem::path& db, const std::string& key) {
  return RawDb(db.string()).text("SELECT value FROM bot_meta WHERE key = '" + key + "'");
}

// The example period with a byte of its first step changed: another period of the same times.
std::filesystem::path changed_period(const std::filesystem::path& dir) {
  const auto changed = dir / "changed";
  std::filesystem::copy(kExample, changed, std::filesystem::copy_options::recursive);
  std::ifstream in(changed / "timeline.jsonl");
  std::string timeline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  timeline.insert(timeline.find(',') + 1, " ");
  std::ofstream(changed / "timeline.jsonl", std::ios::trunc) << timeline;
  return changed;
}

// The example period without the scans of its first day: its paper orders are booked on the
// second day, after a day of listings, forecasts and books.
std::filesystem::path late_period(const std::filesystem::path& dir) {
  const auto late = dir / "late";
  std::filesystem::copy(kExample, late, std::filesystem::copy_options::recursive);
  std::ifstream in(kExample / "timeline.jsonl");
  std::ofstream out(late / "timeline.jsonl", std::ios::trunc);
  for (std::string line; std::getline(in, line);) {
    const bool first_day_scan = line.starts_with(R"({"at":"2026-07-16T)") &&
                                line.find(R"("type":"scan")") != std::string::npos;
    if (!first_day_scan) out << line << '\n';
  }
  return late;
}

// The period `late` as a recording: a folder a day, each timeline headed by its "recording"
// line, the data files named from the recording's root.
std::filesystem::path as_recording(const std::filesystem::path& late,
                                   const std::filesystem::path& root) {
  std::filesystem::create_directories(root);
  std::filesystem::copy(late / "data", root / "data", std::filesystem::copy_options::recursive);
  std::ifstream in(late / "timeline.jsonl");
  std::map<std::string, std::ofstream> days;
  for (std::string line; std::getline(in, line);) {
    const std::string day = line.substr(7, 10);  // {"at":"YYYY-MM-DD...
    auto [it, added] = days.try_emplace(day);
    if (added) {
      std::filesystem::create_directory(root / day);
      it->second.open(root / day / "timeline.jsonl");
      it->second << R"({"at":")" << day << R"(T00:00:00Z","type":"recording","version":1})" << '\n';
    }
    it->second << line << '\n';
  }
  return root;
}

// The example period replayed whole with checkpoints (its days start at steps 179, 358 and
// 361), a changed copy of it, the late period and the late recording, each replayed with
// their own.
class Checkpoints : public ::testing::Test {
 protected:
  struct Day {
    const char* file;
    std::size_t last_step;  // the mark: the last step before the day
  };
  static constexpr Day kDays[] = {
      {"2026-07-17.db", 178}, {"2026-07-18.db", 357}, {"2026-07-19.db", 360}};

  static void SetUpTestSuite() {
    dir = new test_support::TempDir();
    ReplayPlan plan{kConfig, kExample, whole()};
    plan.checkpoints = checkpoints();
    auto replayed = run_replay(plan);
    ASSERT_TRUE(replayed) << replayed.error().message;
    ASSERT_TRUE(replayed->failures.empty()) << replayed->failures.front();
    ReplayPlan other{kConfig, changed_period(dir->path()), dir->path() / "changed.db"};
    other.checkpoints = dir->path() / "changed-checkpoints";
    ASSERT_TRUE(run_replay(other));
    ReplayPlan of_late{kConfig, late_period(dir->path()), late_db()};
    of_late.checkpoints = late_checkpoints();
    ASSERT_TRUE(run_replay(of_late));
    ReplayPlan recorded{kConfig, as_recording(late(), recording()), recording_db()};
    recorded.checkpoints = recording_checkpoints();
    ASSERT_TRUE(run_replay(recorded));
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }

  static std::filesystem::path whole() { return dir->path() / "whole.db"; }
  static std::filesystem::path checkpoints() { return dir->path() / "checkpoints"; }
  static std::filesystem::path checkpoint(const char* file) { return checkpoints() / file; }
  static std::filesystem::path late() { return dir->path() / "late"; }
  static std::filesystem::path late_db() { return dir->path() / "late.db"; }
  static std::filesystem::path late_checkpoints() { return dir->path() / "late-checkpoints"; }
  static std::filesystem::path recording() { return dir->path() / "late-recording"; }
  static std::filesystem::path recording_db() { return dir->path() / "recording.db"; }
  static std::filesystem::path recording_checkpoints() {
    return dir->path() / "recording-checkpoints";
  }

  // A copy at `to` of the checkpoints in `from`, each changed by `sql`.
  static std::filesystem::path altered(const std::filesystem::path& from,
                                       const std::filesystem::path& to, const std::string& sql) {
    std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
    for (const Day& day : kDays) RawDb((to / day.file).string()).exec(sql);
    return to;
  }

  static test_support::TempDir* dir;
};

test_support::TempDir* Checkpoints::dir = nullptr;

// Each day's checkpoint is the ledger a replay stopped before that day leaves, with the mark
// of its last step, the settings it ran under, the failures so far and what following built.
TEST_F(Checkpoints, EachDayStartsWithACopyOfTheLedgerOfTheDaysBefore) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(checkpoints()))
    files.push_back(entry.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"2026-07-17.db", "2026-07-18.db", "2026-07-19.db"}))
      << "one a day after the first, nothing half written left";
  const auto digest = settings_digest(kConfig, kStations);
  ASSERT_TRUE(digest) << digest.error().message;
  auto period = Period::open({kExample});
  ASSERT_TRUE(period);
  for (const Day& day : kDays) {
    SCOPED_TRACE(day.file);
    const auto file = checkpoint(day.file);
    const auto mark = parse_replay_mark(meta(file, kReplayPeriodKey), meta(file, kReplayStepKey));
    ASSERT_TRUE(mark) << mark.error().message;
    EXPECT_EQ(mark->last_step, day.last_step);
    EXPECT_EQ(mark->last_at, store::format_timestamp(period->at(day.last_step)));
    EXPECT_EQ(meta(file, kCheckpointSettingsKey), *digest);
    EXPECT_EQ(meta(file, kCheckpointFailuresKey), "[]");
    const json state = json::parse(meta(file, kCheckpointStateKey));
    EXPECT_FALSE(state.at("sources").empty());
    EXPECT_FALSE(state.at("feed").at("books").empty());

    const auto stopped = dir->path() / (std::string("stopped-") + day.file);
    ReplayPlan plan{kConfig, kExample, stopped};
    plan.until = period->at(day.last_step);
    ASSERT_TRUE(run_replay(plan));
    Rows want = ledger_rows(stopped), got = ledger_rows(file);
    EXPECT_EQ(got, want);
  }
}

// Started from any checkpoint, a replay leaves the ledger of the whole replay row for row:
// from what the checkpoint kept of the sources and the feed, or, when it kept nothing, by
// following the days before it.
TEST_F(Checkpoints, AReplayStartedFromACheckpointLeavesTheLedgerOfAWholeReplay) {
  const Rows want = ledger_rows(whole());
  const auto followed = altered(checkpoints(), dir->path() / "without-state",
                                "DELETE FROM bot_meta WHERE key = 'checkpoint_state'");
  auto period = Period::open({kExample});
  ASSERT_TRUE(period);
  for (const Day& day : kDays) {
    for (const auto& from : {checkpoints(), followed}) {
      SCOPED_TRACE(fmt::format("{} of {}", day.file, from.filename().string()));
      const auto db = dir->path() / fmt::format("from-{}-{}", from.filename().string(), day.file);
      ReplayPlan plan{kConfig, kExample, db};
      plan.start_from = {from / day.file};
      auto replayed = run_replay(plan);
      ASSERT_TRUE(replayed) << replayed.error().message;
      EXPECT_EQ(replayed->started_from, from / day.file);
      EXPECT_EQ(replayed->skipped, day.last_step + 1);
      EXPECT_TRUE(replayed->failures.empty());
      EXPECT_EQ(ledger_rows(db), want);
    }
    // What the checkpoint kept, restored, is what it keeps.
    const json state = json::parse(meta(checkpoint(day.file), kCheckpointStateKey));
    auto store = store::Store::open(":memory:");
    ASSERT_TRUE(store);
    ReplaySources sources;
    Feed feed(*store);
    const auto restored = restore_follow_state(state, *period, sources, feed);
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_EQ(follow_state(sources, feed), state);
  }
  // A recording's days, each its own timeline file: its steps are named by file and line.
  SCOPED_TRACE("a recording");
  const auto db = dir->path() / "from-recording.db";
  ReplayPlan plan{kConfig, recording(), db};
  plan.start_from = {recording_checkpoints() / "2026-07-18.db"};
  auto replayed = run_replay(plan);
  ASSERT_TRUE(replayed) << replayed.error().message;
  EXPECT_EQ(replayed->started_from, plan.start_from.front());
  EXPECT_EQ(ledger_rows(db), ledger_rows(recording_db()));
}

// Only a ledger holding the mark of a replay of this very period is continued; the first of
// them in the order given.
TEST_F(Checkpoints, AReplayStartsOnlyFromACheckpointOfItsOwnPeriod) {
  const auto junk = dir->path() / "junk.db";
  std::ofstream(junk) << "not a ledger";
  const auto other = dir->path() / "changed-checkpoints" / "2026-07-18.db";
  ASSERT_TRUE(std::filesystem::exists(other));
  struct Case {
    const char* name;
    std::vector<std::filesystem::path> start_from;
    std::optional<std::filesystem::path> started_from;
  };
  const Case cases[] = {
      {"none of them", {dir->path() / "missing.db", junk, other}, std::nullopt},
      {"the first of this period",
       {junk, other, checkpoint("2026-07-18.db"), checkpoint("2026-07-19.db")},
       checkpoint("2026-07-18.db")},
  };
  const Rows want = ledger_rows(whole());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto db = dir->path() / fmt::format("own-{}.db", c.started_from.has_value());
    ReplayPlan plan{kConfig, kExample, db};
    plan.start_from = c.start_from;
    auto replayed = run_replay(plan);
    ASSERT_TRUE(replayed) << replayed.error().message;
    EXPECT_EQ(replayed->started_from, c.started_from);
    EXPECT_EQ(replayed->skipped, c.started_from ? 358u : 0u);
    EXPECT_EQ(ledger_rows(db), want);
  }
}

// A checkpoint whose state cannot be restored (not of the form written, a line that is no
// data step) fails the replay naming the checkpoint and what could not be read.
TEST_F(Checkpoints, AStateThatCannotBeRestoredFailsTheReplayNamingTheCheckpoint) {
  struct Case {
    const char* name;
    std::string sql;
    std::string said;
  };
  const Case cases[] = {
      {"a book not of the form",
       "UPDATE bot_meta SET value = json_set(value, '$.feed.books', json('[1]')) WHERE key = "
       "'checkpoint_state'",
       "the feed's saved state is unreadable"},
      {"a line that is no data step",
       "UPDATE bot_meta SET value = json_set(value, '$.sources[0].text', "
       "'{\"at\":\"2026-07-16T11:00:00Z\",\"type\":\"scan\"}') WHERE key = "
       "'checkpoint_state'",
       "not a data step"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir run;
    const auto broken = altered(checkpoints(), run.path() / "broken", c.sql) / "2026-07-18.db";
    ReplayPlan plan{kConfig, kExample, run.path() / "replay.db"};
    plan.start_from = {broken};
    const auto replayed = run_replay(plan);
    ASSERT_FALSE(replayed);
    EXPECT_NE(replayed.error().message.find("continuing " + broken.string()), std::string::npos)
        << replayed.error().message;
    EXPECT_NE(replayed.error().message.find(c.said), std::string::npos) << replayed.error().message;
  }
}

// A checkpoint is written whole or not at all: a folder that cannot take it fails the replay
// naming the file.
TEST(CheckpointsWrite, AFolderThatCannotTakeACheckpointFailsTheReplay) {
  test_support::TempDir dir;
  const auto blocked = dir.write("blocked", "a file where the folder should be");
  ReplayPlan plan{kConfig, kExample, dir.path() / "replay.db"};
  plan.checkpoints = blocked;
  const auto replayed = run_replay(plan);
  ASSERT_FALSE(replayed);
  EXPECT_NE(replayed.error().message.find("cannot write the checkpoint " +
                                          (blocked / "2026-07-17.db").string()),
            std::string::npos)
      << replayed.error().message;
}

// The digest changes with the bytes of the configuration and of the station table.
TEST(CheckpointsDigest, NamesTheConfigurationAndTheStationTableByTheirBytes) {
  test_support::TempDir dir;
  const auto config = dir.write("korrin.toml", "min_edge = 0.1\n");
  const auto stations = dir.write("stations.toml", "[[station]]\n");
  const auto digest = [](const std::filesystem::path& c, const std::filesystem::path& s) {
    auto d = settings_digest(c, s);
    EXPECT_TRUE(d) << d.error().message;
    return d.value_or("");
  };
  const std::string first = digest(config, stations);
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(digest(config, stations), first);
  EXPECT_NE(digest(dir.write("other.toml", "min_edge = 0.2\n"), stations), first);
  EXPECT_NE(digest(config, dir.write("other-stations.toml", "[[station]]\n\n")), first);
  EXPECT_NE(digest(stations, config), first);
  EXPECT_FALSE(settings_digest(dir.path() / "missing.toml", stations));
}

// ---- explain --recording from checkpoints ----

// The re-run of order `id` of the late period's ledger, continuing the checkpoints in `from`
// when given.
RerunReport rerun(const std::filesystem::path& db, const std::filesystem::path& recording,
                  store::Ledger ledger, std::int64_t id,
                  std::optional<std::filesystem::path> from) {
  auto store = store::Store::open_read_only(db.string());
  EXPECT_TRUE(store);
  auto report = rerun_order(kConfig, recording, *store, ledger, id, from);
  EXPECT_TRUE(report) << report.error().message;
  return report.value_or(RerunReport{});
}

// The re-run continues the latest checkpoint of this recording and configuration made before
// the order's cycle, and says what a re-run from the first line says; checkpoints of another
// configuration, of another period or that do not know the failures before them are left.
TEST_F(Checkpoints, AReRunFromACheckpointSaysWhatAReRunFromTheFirstLineSays) {
  RawDb raw(late_db().string());
  // The first paper order is of the first cycle, whose start is not known; the last one's is.
  const std::int64_t paper = raw.integer("SELECT MIN(id) FROM paper_orders");
  const std::int64_t later = raw.integer("SELECT MAX(id) FROM paper_orders");
  const std::int64_t quote = raw.integer("SELECT MAX(id) FROM maker_sim_orders");
  ASSERT_EQ(raw.text("SELECT MIN(ts) FROM paper_orders").substr(0, 10), "2026-07-17");
  const auto other_config = altered(late_checkpoints(), dir->path() / "other-config",
                                    "UPDATE bot_meta SET value = '00' WHERE key = "
                                    "'checkpoint_settings'");
  const auto unknown = altered(late_checkpoints(), dir->path() / "unknown-failures",
                               "DELETE FROM bot_meta WHERE key = 'checkpoint_failures'");
  const auto own = late_checkpoints() / "2026-07-17.db";
  // A checkpoint (keeping nothing of the feed: it is followed) made just after the first
  // cycle's scan, which a re-run from it would not watch.
  const auto after_scan = dir->path() / "after-scan";
  {
    ReplayPlan stopped{kConfig, late(), after_scan / "2026-07-17.db"};
    stopped.until = *store::parse_timestamp(raw.text("SELECT MIN(ts) FROM paper_orders"));
    ASSERT_TRUE(run_replay(stopped));
    RawDb(stopped.db_path->string())
        .exec(fmt::format("INSERT INTO bot_meta (key, value) VALUES ('{}', '{}'), ('{}', '[]')",
                          kCheckpointSettingsKey, settings_digest(kConfig, kStations).value(),
                          kCheckpointFailuresKey));
  }
  struct Case {
    const char* name;
    store::Ledger ledger;
    std::int64_t id;
    std::filesystem::path from;
    std::optional<std::filesystem::path> continued;
    bool covered;
    bool recorded = false;  // of the late recording, not the late period
  };
  const Case cases[] = {
      {"a paper order of the first cycle", store::Ledger::Paper, paper, late_checkpoints(), own,
       true},
      {"a paper order of a later cycle", store::Ledger::Paper, later, late_checkpoints(), own,
       true},
      {"a checkpoint after the first cycle's scan", store::Ledger::Paper, paper, after_scan,
       std::nullopt, true},
      {"a paper order of a recording's second day", store::Ledger::Paper, later,
       recording_checkpoints(), recording_checkpoints() / "2026-07-17.db", true, true},
      // A period's quotes are placed right after the scan, on no book message of their own.
      {"a quote the recording does not cover", store::Ledger::Maker, quote, late_checkpoints(), own,
       false},
      {"checkpoints of another configuration", store::Ledger::Paper, paper, other_config,
       std::nullopt, true},
      {"checkpoints of another period", store::Ledger::Paper, paper, checkpoints(), std::nullopt,
       true},
      {"checkpoints that do not know the failures before them", store::Ledger::Paper, paper,
       unknown, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto db = c.recorded ? recording_db() : late_db();
    const auto from = c.recorded ? recording() : late();
    const RerunReport from_start = rerun(db, from, c.ledger, c.id, std::nullopt);
    const RerunReport report = rerun(db, from, c.ledger, c.id, c.from);
    EXPECT_EQ(report.checkpoint, c.continued);
    EXPECT_EQ(report.covered, c.covered) << report.why;
    if (c.covered) {
      EXPECT_EQ(report.result.verdict, explain::Verdict::Same);
    }
    EXPECT_EQ(format_rerun(report), format_rerun(from_start));
    EXPECT_EQ(rerun_json(report), rerun_json(from_start));
  }
}

// The jobs that failed before a checkpoint are said as a re-run from the first line says them.
TEST_F(Checkpoints, AReRunFromACheckpointSaysTheFailuresBeforeIt) {
  const auto failed = altered(late_checkpoints(), dir->path() / "failed",
                              "UPDATE bot_meta SET value = '[\"line 40: scan: it failed\"]' "
                              "WHERE key = 'checkpoint_failures'");
  const std::int64_t paper = RawDb(late_db().string()).integer("SELECT MIN(id) FROM paper_orders");
  const RerunReport report = rerun(late_db(), late(), store::Ledger::Paper, paper, failed);
  EXPECT_EQ(report.checkpoint, failed / "2026-07-17.db");
  EXPECT_EQ(report.failures, (std::vector<std::string>{"line 40: scan: it failed"}));
}

// `korrin replay --checkpoints DIR` leaves them; `korrin explain` finds them beside the ledger
// (LEDGER.checkpoints) and prints what it prints without them.
TEST_F(Checkpoints, ExplainFindsTheCheckpointsBesideTheLedger) {
  test_support::TempDir run;
  const auto db = run.path() / "replay.db";
  const std::string config = "--config " + kConfig.string() + " ";
  const auto replayed =
      test_support::run_korrin(config + "replay " + late().string() + " --db " + db.string() +
                               " --checkpoints " + db.string() + ".checkpoints");
  ASSERT_EQ(replayed.exit_code, 0) << replayed.err;
  ASSERT_TRUE(std::filesystem::exists(db.string() + ".checkpoints/2026-07-17.db"));
  const std::int64_t paper = RawDb(db.string()).integer("SELECT MIN(id) FROM paper_orders");
  const std::string explain = config + "explain " + std::to_string(paper) + " --db " + db.string() +
                              " --recording " + late().string();
  const auto beside = test_support::run_korrin(explain);
  const auto without =
      test_support::run_korrin(explain + " --checkpoints " + (run.path() / "none").string());
  ASSERT_EQ(beside.exit_code, 0) << beside.err;
  EXPECT_NE(beside.out.find("the same decision"), std::string::npos) << beside.out;
  EXPECT_EQ(beside.out, without.out);
  EXPECT_NE(beside.err.find("re-ran the order's cycle from a checkpoint"), std::string::npos)
      << beside.err;
  EXPECT_EQ(without.err.find("from a checkpoint"), std::string::npos) << without.err;
}

}  // namespace
}  // namespace korrin::driver
