// Recordings of live runs: the recorder's storage (content addressing, day rotation, a write
// failure), the replay's checks of what it reads, a live run replayed into the same ledger,
// and the cycles of its orders run again by `korrin explain --recording`.

#include <date/date.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <zstd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>

#include "commands/explain_command.h"
#include "jobs/replay.h"
#include "korrin/clock.h"
#include "korrin/file.h"
#include "korrin/log.h"
#include "korrin/store.h"
#include "record/period.h"
#include "record/recorder.h"
#include "record/replay_sources.h"
#include "record/zstd_file.h"
#include "run/live.h"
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

// Checks that what a run writes down can be read back and run again with the same outcome. The
// first tests drive a recorder on a temporary folder and read the files it leaves, without the
// loader. The RecordedDay tests each start from a fresh three-line recording, damage or extend it,
// and load it. The RecordedRun tests share one live run, made once for the suite: its ledger and
// recording are their common state, and what they produce goes to other files. That run must reach
// a filled maker quote before `recorded` is set, and both tests stop at once without it.
clock::WallTime at(const char* text) { return store::parse_timestamp(text).value(); }

// Folders are left out of the count, so the subfolders named after hash prefixes do not matter. A
// missing `dir` makes the iterator throw, which fails the test.
std::size_t files_below(const std::filesystem::path& dir) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    count += entry.is_regular_file() ? 1 : 0;
  return count;
}

// The lines of the day's timeline `file` names, read from its compressed form once the day is
// closed.
std::vector<json> timeline_lines(const std::filesystem::path& file) {
  std::vector<json> out;
  std::istringstream in(read_data_file(timeline_file(file.parent_path()).value()).value());
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

TEST(Recorder, StoresEachContentOnceUnderItsHash) {
  test_support::TempDir dir;
  Recorder recorder(dir.path());
  const auto first = recorder.store("[1,2,3]").value();
  const auto again = recorder.store("[1,2,3]").value();
  const auto other = recorder.store("[4]").value();
  EXPECT_EQ(first.file, again.file);
  EXPECT_NE(first.file, other.file);
  // The hash is that of the plain text handed in, not of the compressed file.
  EXPECT_EQ(first.sha256, sha256_hex("[1,2,3]"));
  // The folder under data/ is the first two hex digits of the hash: a hash starting with "ab"
  // gives "data/ab/ab....json.gz".
  EXPECT_EQ(first.file, "data/" + first.sha256.substr(0, 2) + "/" + first.sha256 + ".json.gz");
  EXPECT_EQ(files_below(dir.path() / "data"), 2u);
  EXPECT_EQ(read_data_file(dir.path() / first.file).value(), "[1,2,3]");
  // A second recorder on the same folder finds the file there.
  Recorder later(dir.path());
  // Both recorders are open on the folder here, so the second has to go by the file on disk and
  // not by what it stored itself.
  EXPECT_EQ(later.store("[1,2,3]").value().file, first.file);
  EXPECT_EQ(files_below(dir.path() / "data"), 2u);
}

TEST(Recorder, RotatesAtTheUtcDayOfEachLineAndNeverGoesBack) {
  test_support::TempDir dir;
  {
    // The inner block ends the recorder before its files are read, so the checks do not depend on
    // when a line reaches the disk.
    Recorder recorder(dir.path());
    recorder.append({{"type", "settle"}}, at("2026-12-15T23:59:59.5Z"));
    recorder.append({{"type", "calibrate"}}, at("2026-12-16T00:00:00Z"));
    // A line stamped before the last one is written at the last one's time.
    recorder.append({{"type", "settle"}}, at("2026-12-15T23:00:00Z"));
  }
  const auto first = timeline_lines(dir.path() / "2026-12-15" / "timeline.jsonl");
  const auto second = timeline_lines(dir.path() / "2026-12-16" / "timeline.jsonl");
  // Each day's file opens with a "recording" line of its own: one plus the settle line makes 2
  // here, one plus the calibrate and the late settle line makes 3 on the next day.
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(first[0]["type"], "recording");
  EXPECT_EQ(first[1]["at"], "2026-12-15T23:59:59.500+00:00");
  EXPECT_EQ(second[0]["type"], "recording");
  EXPECT_EQ(second[1]["type"], "calibrate");
  // The late line was stamped 23:00 on the 15th. It takes the time of the calibrate line, midnight
  // of the 16th, so it lands in the second file and times within a file never fall.
  EXPECT_EQ(second[2]["at"], "2026-12-16T00:00:00+00:00");
}

// The day left is compressed off the recording's thread (the recorder waits for it when it
// ends) into one frame of the plain timeline's bytes; the day it goes on with stays plain.
TEST(Recorder, ClosesTheDayItLeavesIntoOneFrameOfItsBytes) {
  test_support::TempDir dir;
  const auto first = dir.path() / "2026-12-15";
  std::string plain;
  {
    Recorder recorder(dir.path());
    for (int i = 0; i < 2000; ++i) {
      recorder.append({{"type", "book"}, {"frame", fmt::format(R"({{"price":"0.{}"}})", i)}},
                      at("2026-12-15T10:00:00Z") + std::chrono::seconds(i));
    }
    plain = read_file(first / "timeline.jsonl").value();
    recorder.append({{"type", "settle"}}, at("2026-12-16T00:00:00Z"));
  }
  EXPECT_EQ(files_below(first), 1u) << "the plain timeline and the temporary file are gone";
  ASSERT_EQ(timeline_file(first).value(), first / "timeline.jsonl.zst");
  const std::string compressed = read_file(first / "timeline.jsonl.zst").value();
  EXPECT_LT(compressed.size(), plain.size() / 4);
  EXPECT_EQ(ZSTD_findFrameCompressedSize(compressed.data(), compressed.size()), compressed.size());
  EXPECT_EQ(ZSTD_getFrameContentSize(compressed.data(), compressed.size()), plain.size());
  EXPECT_EQ(read_data_file(first / "timeline.jsonl.zst").value(), plain);
  const auto second = dir.path() / "2026-12-16";
  EXPECT_EQ(timeline_file(second).value(), second / "timeline.jsonl");
  EXPECT_EQ(files_below(second), 1u);
  EXPECT_FALSE(timeline_file(dir.path() / "2026-12-17"));
}

// A run killed before it closed its days: the next recorder closes the days before its first
// one as it starts, and keeps the compressed form of a day whose close was cut short after
// the rename. Its own day, later days and other folders stay as they are.
TEST(Recorder, ClosesTheDaysAKilledRunLeftOpen) {
  test_support::TempDir dir;
  for (const char* name :
       {"2026-12-13", "2026-12-14", "2026-12-15", "2026-12-16", "notes", "2026-02-30"}) {
    std::filesystem::create_directory(dir.path() / name);
  }
  const std::string left = R"({"at":"2026-12-13T10:00:00Z","type":"recording"})"
                           "\n"
                           R"({"at":"20)";
  dir.write("2026-12-13/timeline.jsonl", left);
  const std::string whole = R"({"whole":true})";
  dir.write("2026-12-14/timeline.jsonl", "{}\n");
  dir.write("2026-12-14/whole.jsonl", whole);
  ASSERT_TRUE(zstd_compress_file(dir.path() / "2026-12-14/whole.jsonl",
                                 dir.path() / "2026-12-14/timeline.jsonl.zst", {}));
  std::filesystem::remove(dir.path() / "2026-12-14/whole.jsonl");
  const std::string today = R"({"at":"2026-12-15T01:00:00Z","type":"recording"})"
                            "\n";
  for (const char* name : {"2026-12-15", "2026-12-16", "notes", "2026-02-30"})
    dir.write(fmt::format("{}/timeline.jsonl", name), today);
  {
    Recorder recorder(dir.path());
    recorder.append({{"type", "settle"}}, at("2026-12-15T10:00:00Z"));
  }
  const auto day = [&dir](const char* name) { return dir.path() / name; };
  EXPECT_EQ(timeline_file(day("2026-12-13")).value(), day("2026-12-13") / "timeline.jsonl.zst");
  EXPECT_EQ(read_data_file(day("2026-12-13") / "timeline.jsonl.zst").value(), left);
  EXPECT_EQ(files_below(day("2026-12-13")), 1u);
  EXPECT_EQ(read_data_file(timeline_file(day("2026-12-14")).value()).value(), whole);
  EXPECT_EQ(files_below(day("2026-12-14")), 1u);
  const auto appended = timeline_lines(day("2026-12-15") / "timeline.jsonl");
  ASSERT_EQ(appended.size(), 3u);
  EXPECT_EQ(appended[2]["type"], "settle");
  for (const char* name : {"2026-12-15", "2026-12-16", "notes", "2026-02-30"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(std::filesystem::exists(day(name) / "timeline.jsonl.zst"));
  }
}

// Lines for a closed day (a clock set back) go after its lines, never beside them.
TEST(Recorder, AppendsToAClosedDayAfterItsLines) {
  test_support::TempDir dir;
  {
    Recorder recorder(dir.path());
    recorder.append({{"type", "settle"}}, at("2026-12-15T10:00:00Z"));
    recorder.append({{"type", "settle"}}, at("2026-12-16T10:00:00Z"));
  }
  ASSERT_EQ(timeline_file(dir.path() / "2026-12-15").value().filename(), "timeline.jsonl.zst");
  {
    Recorder recorder(dir.path());
    recorder.append({{"type", "calibrate"}}, at("2026-12-15T11:00:00Z"));
  }
  const auto lines = timeline_lines(dir.path() / "2026-12-15" / "timeline.jsonl");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1]["type"], "settle");
  EXPECT_EQ(lines[2]["type"], "recording");
  EXPECT_EQ(lines[3]["type"], "calibrate");
  EXPECT_EQ(files_below(dir.path() / "2026-12-15"), 1u);
}

// A day that cannot be closed (its temporary file's name taken by a folder) keeps its plain
// timeline, with a warning, and recording goes on.
TEST(Recorder, ADayThatCannotBeClosedStaysPlainAndRecordingGoesOn) {
  test_support::TempDir dir;
  std::filesystem::create_directories(dir.path() / "2026-12-15" / "timeline.jsonl.zst.part");
  log::CapturingSink sink;
  {
    Recorder recorder(dir.path());
    recorder.append({{"type", "settle"}}, at("2026-12-15T10:00:00Z"));
    recorder.append({{"type", "settle"}}, at("2026-12-16T10:00:00Z"));
    recorder.append({{"type", "scan"}}, at("2026-12-16T11:00:00Z"));
    EXPECT_TRUE(recorder.active());
  }
  EXPECT_EQ(timeline_file(dir.path() / "2026-12-15").value().filename(), "timeline.jsonl");
  EXPECT_EQ(timeline_lines(dir.path() / "2026-12-15" / "timeline.jsonl").size(), 2u);
  EXPECT_EQ(timeline_lines(dir.path() / "2026-12-16" / "timeline.jsonl").size(), 3u);
  bool warned = false;
  for (const auto& event : sink.events()) {
    warned = warned || event.message == "cannot close a recorded day; its timeline stays plain";
  }
  EXPECT_TRUE(warned);
}

// Compressed data that is not whole is an error naming the file, as is content beyond the
// limit asked for, which is never held.
TEST(ReadDataFile, RefusesCompressedBytesThatAreNotWholeOrTooLarge) {
  test_support::TempDir dir;
  std::string content;
  for (int i = 0; i < 2000; ++i) content += fmt::format(R"({{"at":{},"price":"0.{}"}})", i, i * 7);
  const auto source = dir.write("content.jsonl", content);
  ASSERT_TRUE(zstd_compress_file(source, dir.path() / "whole.zst", {}));
  const std::string frame = read_file(dir.path() / "whole.zst").value();
  std::string damaged = frame;
  damaged[damaged.size() / 2] ^= 0x5a;
  struct Case {
    const char* name;
    const char* file;
    std::string bytes;
    std::uint64_t max_bytes;
  };
  const Case cases[] = {
      {"not zstd", "a.json.zst", content, kMaxDataBytes},
      {"empty", "b.json.zst", "", kMaxDataBytes},
      {"cut short", "c.json.zst", frame.substr(0, frame.size() / 2), kMaxDataBytes},
      {"a damaged byte", "d.json.zst", damaged, kMaxDataBytes},
      {"bytes after the frame", "e.json.zst", frame + "tail", kMaxDataBytes},
      {"beyond the limit", "f.json.zst", frame, content.size() - 1},
      {"gzip beyond the limit", "g.json.gz", test_support::gzipped(content), 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.write(c.file, c.bytes);
    const auto read = read_data_file(path, c.max_bytes);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, ErrorKind::InvalidInput) << read.error().message;
    EXPECT_NE(read.error().message.find(path.string()), std::string::npos) << read.error().message;
  }
  EXPECT_EQ(read_data_file(dir.path() / "whole.zst", content.size()).value(), content);
}

TEST(Recorder, HeldLinesOfOtherThreadsFollowTheHoldersLines) {
  test_support::TempDir dir;
  {
    Recorder recorder(dir.path());
    // This thread holds the timeline from here. The other thread is joined before the holder
    // commits, so its append and commit must queue their lines and return; if they waited for the
    // holder, the join would never end.
    recorder.hold();
    std::thread([&] {
      recorder.append({{"type", "book"}, {"frame", "x"}}, at("2026-12-15T10:00:02Z"));
      // Another job's lines wait as well.
      recorder.commit({json{{"type", "settle"}}}, at("2026-12-15T10:00:03Z"));
    }).join();
    // The holder's line has the earliest time, 10:00:01, but is handed over last. Written in order
    // of arrival, it would come after the lines of 10:00:02 and 10:00:03 and time would go back.
    recorder.commit({json{{"type", "scan"}}}, at("2026-12-15T10:00:01Z"));
  }
  const auto lines = timeline_lines(dir.path() / "2026-12-15" / "timeline.jsonl");
  // The "recording" line at index 0, then the three lines of the two threads.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1]["type"], "scan");
  EXPECT_EQ(lines[2]["type"], "book");
  EXPECT_EQ(lines[3]["type"], "settle");
}

TEST(Recorder, AWriteFailureStopsRecordingOnly) {
  test_support::TempDir dir;
  int writes = 0;
  RecorderOptions options;
  options.before_write = [&writes]() -> Result<void> {
    // The count goes up before the test, so a refused write is counted too: the third call is the
    // first to fail, and a later attempt would push `writes` past 3.
    if (++writes > 2) return tl::unexpected(Error::io("No space left on device"));
    return {};
  };
  Recorder recorder(dir.path(), options);
  recorder.append({{"type", "settle"}}, at("2026-12-15T10:00:00Z"));  // write 1
  EXPECT_TRUE(recorder.store("[1]"));                                 // write 2
  EXPECT_TRUE(recorder.active());
  EXPECT_FALSE(recorder.store("[2]"));  // write 3 fails: recording stops
  EXPECT_FALSE(recorder.active());
  recorder.append({{"type", "settle"}}, at("2026-12-15T10:01:00Z"));
  EXPECT_FALSE(recorder.store("[3]"));
  EXPECT_EQ(writes, 3) << "nothing is tried after the failure";
  // The "recording" line and the first settle line; both went out under write 1. The recorder is
  // still open here, so they must be on disk already. The settle line of 10:01 came after the
  // failure and is absent.
  EXPECT_EQ(timeline_lines(dir.path() / "2026-12-15" / "timeline.jsonl").size(), 2u);
}

// zlib holds a small data file's bytes until the stream is closed: a file that cannot grow
// (a full disk, here a size limit of nothing) fails at that close, which must stop the
// recording as a failed write does, and leave no data file behind.
TEST(Recorder, ADataFileWhoseCloseFailsIsNotStored) {
  test_support::TempDir dir;
  Recorder recorder(dir.path());
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);  // EFBIG rather than the signal
  rlimit none = before;
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
  const auto ref = recorder.store("[1]");
  setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, previous);
  EXPECT_FALSE(ref);
  EXPECT_FALSE(recorder.active());
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path(), ec)) {
    EXPECT_FALSE(entry.is_regular_file()) << entry.path();
  }
}

// A recording of one day with a listing line and a settle line.
class RecordedDay : public ::testing::Test {
 protected:
  RecordedDay() {
    // The timeline this leaves has three lines, and the tests rely on their numbers: 1 is the
    // "recording" line, 2 the listing, 3 the settle line.
    Recorder recorder(dir.path());
    // The content is stored first, because the listing line has to name its file and hash.
    ref = recorder.store("[]").value();
    recorder.append({{"type", "listing"}, {"file", ref.file}, {"sha256", ref.sha256}},
                    at("2026-12-15T10:00:00Z"));
    recorder.append({{"type", "settle"}}, at("2026-12-15T10:00:01Z"));
  }
  std::filesystem::path timeline() const { return dir.path() / "2026-12-15" / "timeline.jsonl"; }

  test_support::TempDir dir;
  // Where the listing's content lies, so that a test can remove or replace that file.
  DataRef ref;
};

TEST_F(RecordedDay, ReadsDaysInOrderWithinTheRangeAsked) {
  {
    // Adds a second day and leaves the 16th without a folder, so the range below starts on a day
    // that has no recording.
    Recorder recorder(dir.path());
    recorder.append({{"type", "settle"}}, at("2026-12-17T10:00:00Z"));
  }
  const auto all = load_recording(dir.path()).value();
  EXPECT_TRUE(all.recorded);
  ASSERT_EQ(all.files.size(), 2u);
  // The "recording" lines count as steps: 3 from the 15th and 2 from the 17th.
  EXPECT_EQ(all.steps.size(), 5u);
  // `part` is the index of the day's file among those loaded, so the second day has part 1.
  EXPECT_EQ(all.steps.back().part, 1u);
  EXPECT_EQ(all.steps[1].file, dir.path() / ref.file);
  // Nothing lies on the 16th, so only the two lines of the 17th are read; no upper bound is given.
  const auto last = load_recording(dir.path(), parse_day("2026-12-16"), std::nullopt).value();
  EXPECT_EQ(last.steps.size(), 2u);
  // A range that holds no day at all is an error, not an empty recording.
  EXPECT_FALSE(load_recording(dir.path(), parse_day("2026-12-18"), std::nullopt));
}

// A replay reads a day that was closed since as it read the day open.
TEST_F(RecordedDay, AClosedDayReplaysAsItDidOpen) {
  const auto steps_of = [](const Period& period) {
    std::vector<std::string> out;
    for (std::size_t k = 0; k < period.places().size(); ++k) {
      const auto stretch = period.stretch(k).value();
      for (const Step& step : stretch->steps) {
        out.push_back(fmt::format("{} {} {} line {}", store::format_timestamp(step.at),
                                  step_name(step.type), step.file.string(), step.line));
      }
    }
    return out;
  };
  const auto open = steps_of(Period::open({dir.path()}).value());
  {
    Recorder recorder(dir.path());
    recorder.append({{"type", "settle"}}, at("2026-12-16T10:00:00Z"));
  }
  ASSERT_EQ(timeline_file(dir.path() / "2026-12-15")->filename(), "timeline.jsonl.zst");
  auto closed = steps_of(Period::open({dir.path()}).value());
  ASSERT_EQ(closed.size(), open.size() + 2);
  closed.resize(open.size());
  EXPECT_EQ(closed, open);
}

TEST_F(RecordedDay, ATruncatedLastLineIsNotedAndLeftOut) {
  std::ofstream(timeline(), std::ios::app) << R"({"at":"2026-12-15T10:00:02Z","type":"sca)";
  const auto timeline_read = load_recording(dir.path()).value();
  EXPECT_EQ(timeline_read.steps.size(), 3u);
  ASSERT_EQ(timeline_read.notes.size(), 1u);
  EXPECT_NE(timeline_read.notes[0].find("timeline.jsonl:4"), std::string::npos);
  // A bad line that is not the last one still stops.
  std::ofstream(timeline(), std::ios::app)
      << "\n{\"at\":\"2026-12-15T10:00:03Z\",\"type\":\"settle\"}\n";
  // The text added above starts with a line end, which closes the cut line and puts a settle line
  // after it. The same cut text that was only noted before is now an error.
  EXPECT_FALSE(load_recording(dir.path()));
  // The recorder ends a cut line before it appends.
  test_support::TempDir other;
  std::filesystem::create_directories(other.path() / "2026-12-15");
  std::ofstream(other.path() / "2026-12-15" / "timeline.jsonl") << R"({"at":"2026-12-15T1)";
  {
    Recorder recorder(other.path());
    recorder.append({{"type", "settle"}}, at("2026-12-15T11:00:00Z"));
  }
  const auto resumed = load_recording(other.path()).value();
  // The two steps are the new recorder's "recording" line and its settle line. A cut line followed
  // by a recorder's fresh start is therefore accepted, unlike one followed by an ordinary line.
  EXPECT_EQ(resumed.steps.size(), 2u) << "the cut line is dropped, the new lines kept";
}

TEST_F(RecordedDay, AMissingOrCorruptFileStopsNamingFileAndLine) {
  const auto data = dir.path() / ref.file;
  {
    std::filesystem::remove(data);
    const auto loaded = load_recording(dir.path());
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().message.find(data.string()), std::string::npos)
        << loaded.error().message;
    EXPECT_NE(loaded.error().message.find("timeline.jsonl:2"), std::string::npos)
        << loaded.error().message;
  }
  {
    // Another content under the name: found when the replay reads it.
    Recorder recorder(dir.path() / "elsewhere");
    // A real recorder makes the replacement, so it is a well-formed data file and only its hash
    // disagrees with the name it is copied to.
    const auto wrong = recorder.store("[{}]").value();
    // The copy needs the name to be free, as copy_file fails on an existing target; the block
    // above removed the file.
    std::filesystem::copy_file(dir.path() / "elsewhere" / wrong.file, data);
    std::filesystem::remove_all(dir.path() / "elsewhere");
    test_support::TempDir work;
    const auto config = work.write("korrin.toml", test_support::config_head(0, "k.db"));
    work.write("stations.toml",
               "[[station]]\ncode='TEST'\ncity='Testville'\nlatitude=1\nlongitude=2\n"
               "timezone='UTC'\n");
    ReplayPlan plan;
    plan.config_path = config;
    plan.period_dir = dir.path();
    const auto replayed = run_replay(plan);
    ASSERT_FALSE(replayed);
    const std::string& message = replayed.error().message;
    EXPECT_NE(message.find(data.string()), std::string::npos) << message;
    EXPECT_NE(message.find("timeline.jsonl:2"), std::string::npos) << message;
    EXPECT_NE(message.find("SHA-256"), std::string::npos) << message;
  }
}

// ---- A live run, recorded and replayed ----

// Every row of every table of the ledger at `path`, rows in id order, reals in full; the
// columns `skip` names ("table.column", "*.column" for every table, "table.*" for all of a
// table's) left out.
std::map<std::string, std::vector<std::vector<std::string>>> ledger_rows(
    const std::string& path, const std::set<std::string>& skip) {
  store::testing::RawDb raw(path);
  std::map<std::string, std::vector<std::vector<std::string>>> out;
  for (const auto& table :
       raw.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                "ORDER BY name")) {
    const std::string& name = table[0];
    std::vector<std::string> columns;
    for (const auto& column : raw.rows(fmt::format("PRAGMA table_info({})", name))) {
      const std::string& c = column[1];
      if (skip.contains(name + "." + c) || skip.contains("*." + c) || skip.contains(name + ".*"))
        continue;
      columns.push_back(fmt::format(
          "CASE typeof({0}) WHEN 'real' THEN printf('%!.17g', {0}) ELSE quote({0}) END", c));
    }
    if (columns.empty()) continue;
    out[name] =
        raw.rows(fmt::format("SELECT {} FROM {} ORDER BY rowid", fmt::join(columns, ", "), name));
  }
  return out;
}

// Every table of the ledger at `replayed` holds the rows of the ledger at `live`, but for the
// times a row was written: live, the moment of writing; in a replay, the time of the timeline
// line that wrote it (see examples/period/README.md).
void expect_same_ledger(const std::string& live_db, const std::string& replayed) {
  const std::set<std::string> skip = {"*.ts",           "*.created_ts",
                                      "*.expires_ts",   "*.filled_ts",
                                      "*.closed_ts",    "*.updated_ts",
                                      "*.settled_ts",   "*.verified_ts",
                                      "bot_meta.value", "experiment_rearms.neutral_since",
                                      "source_health.*"};
  const auto live = ledger_rows(live_db, skip);
  auto replay = ledger_rows(replayed, skip);
  // Beyond what the live run wrote, a replay keeps its mark: the period and its last step.
  std::erase_if(replay["bot_meta"], [](const std::vector<std::string>& row) {
    return row == std::vector<std::string>{"'replay_period'"} ||
           row == std::vector<std::string>{"'replay_step'"};
  });
  ASSERT_EQ(live.size(), replay.size());
  for (const auto& [table, rows] : live) {
    SCOPED_TRACE(table);
    const auto it = replay.find(table);
    ASSERT_NE(it, replay.end());
    EXPECT_EQ(rows, it->second);
  }
  // The source health: what the jobs met of their sources, which the replay meets again in the
  // recorded answers (at the times of their lines). The maker's market channel and the book
  // service's requests are the live run's alone: a recording keeps the books it took, not how
  // they were asked for.
  const auto health = [](const std::string& path) {
    return store::testing::RawDb(path).rows(
        "SELECT source, last_success_ts IS NOT NULL, last_failure_ts IS NOT NULL, "
        "last_failure_reason FROM source_health WHERE source NOT IN ('market channel', 'books') "
        "ORDER BY source");
  };
  SCOPED_TRACE("source_health");
  EXPECT_EQ(health(live_db), health(replayed));
}

// The JSON of `explain --recording` for order `id` of `ledger`: its "rerun" object.
json explain_rerun(const std::filesystem::path& config, const std::string& db, store::Ledger ledger,
                   std::int64_t id, const std::filesystem::path& recording) {
  ExplainOptions options;
  options.id = id;
  options.ledger = ledger;
  options.db = db;
  options.json = true;
  options.recording = recording;
  std::ostringstream out, err;
  const int code = run_explain(config, options, out, err);
  EXPECT_EQ(code, 0) << err.str();
  return code == 0 ? json::parse(out.str())["rerun"] : json();
}

// One live run against the stand-in venue and market channel, recorded: scans quote the
// channel's books, maker quotes are placed on them and filled by trades.
class RecordedRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new test_support::TempDir();
    record();
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }

  static void record() {
    MockVenue venue;
    MockMarketChannel channel;
    const auto today = date::floor<date::days>(std::chrono::system_clock::now());
    // The run goes by the real clock, so the event's day is worked out as the UTC day after today
    // and not fixed.
    const date::year_month_day day{today + date::days(1)};
    json markets = json::array();
    std::vector<std::string> tokens;
    for (const char* label : {"19°C or below", "20°C", "21°C", "22°C or above"}) {
      const std::string id = std::string("t-") + label;
      json m = test_support::market(id, label, json{{"rate", 0.02}});
      m["description"] = "Resolves by https://www.wunderground.com/history/daily/xx/TEST";
      markets.push_back(std::move(m));
      tokens.push_back(id + "-yes");
      tokens.push_back(id + "-no");
    }
    json e = test_support::event("e1", date::format("%F", day), false, markets);
    e["title"] = fmt::format("Highest temperature in Testville on {} {}?",
                             date::format("%B", day.month()), unsigned(day.day()));
    venue.set_events({e});
    // One book message for each of the eight tokens, YES and NO of the four markets, all with the
    // same bid and ask.
    const auto books = [&](const char* bid, const char* ask) {
      std::vector<std::string> out;
      for (const auto& token : tokens) {
        out.push_back(json{{"event_type", "book"},
                           {"asset_id", token},
                           {"market", "m"},
                           {"timestamp", "1784204880000"},
                           {"hash", "0x1"},
                           {"bids", {{{"price", bid}, {"size", "20"}}}},
                           {"asks", {{{"price", ask}, {"size", "15"}}}}}
                          .dump());
      }
      return out;
    };
    channel.on_subscription(books(".30", ".34"));
    dir->write("stations.toml",
               "[[station]]\ncode='TEST'\ncity='Testville'\nlatitude=1\nlongitude=2\n"
               "timezone='UTC'\n");
    dir->write("forecast.json", test_support::forecast_body(day));
    dir->write("obs-TEST.json", "[]");
    // The "{station}" in the observations path survives the formatting because it is part of an
    // argument, not of the format string. With the code TEST it matches the obs-TEST.json written
    // above.
    config =
        dir->write("korrin.toml",
                   test_support::config_head(0) +
                       fmt::format(R"(http_retries = 0
listing_api = "{0}"
forecast = "{1}"
observations_url = "{2}"
book_feed = "{3}"
)",
                                   venue.base(), (dir->path() / "forecast.json").string(),
                                   (dir->path() / "obs-{station}.json").string(), channel.url()));
    recording = dir->path() / "recording";
    live_db = (dir->path() / "korrin.db").string();
    {
      // Declared before the thread and destroyed after the join, so the run never outlives the
      // recorder it was given a pointer to.
      Recorder recorder(recording);
      std::stop_source stop;
      // Written by the runner thread, so it may be read only after the join; -1 shows that
      // run_live did not return a code.
      int code = -1;
      std::thread runner([&] { code = run_live(config, stop.get_token(), &recorder); });
      // Polled while the run is writing. It opens the ledger anew on each call and answers 0 until
      // the file and both tables exist, so the waits keep waiting and do not fail on a query too
      // early.
      const auto count = [&](const char* sql) -> std::int64_t {
        if (!std::filesystem::exists(live_db)) return 0;
        store::testing::RawDb raw(live_db);
        // The ledger's tables may not be made yet.
        if (raw.integer("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('maker_sim_orders', "
                        "'paper_cycles')") != 2) {
          return 0;
        }
        return raw.integer(sql);
      };
      const bool cycled = MockMarketChannel::wait_until(
          [&] { return count("SELECT COUNT(*) FROM paper_cycles") >= 2; },
          std::chrono::seconds(60));
      // Books move after the scans wrote signals: the feed places maker quotes on them.
      channel.send_all(books(".31", ".35"));
      const bool quoted = MockMarketChannel::wait_until(
          [&] { return count("SELECT COUNT(*) FROM maker_sim_orders") >= 1; });
      // Sellers hit the bids: the quotes fill.
      std::vector<std::string> trades;
      // Each trade sells 500 at 0.31, the bid just sent. That is far more than the 20 shares shown
      // there, so the sale reaches past them to a quote resting at that price.
      for (const auto& token : tokens) {
        trades.push_back(json{{"event_type", "last_trade_price"},
                              {"asset_id", token},
                              {"market", "m"},
                              {"price", "0.31"},
                              {"side", "SELL"},
                              {"size", "500"},
                              {"timestamp", "1784204890000"}}
                             .dump());
      }
      channel.send_all(trades);
      const bool filled = MockMarketChannel::wait_until([&] {
        return count("SELECT COUNT(*) FROM maker_sim_orders WHERE status = 'filled'") >= 1;
      });
      // Counted after the fill, so that the wait for two more cycles lets the recording go on past
      // the filled quote.
      const auto cycles = count("SELECT COUNT(*) FROM paper_cycles");
      MockMarketChannel::wait_until(
          [&] { return count("SELECT COUNT(*) FROM paper_cycles") >= cycles + 2; });
      // Stopping and joining come before the ASSERTs: one that fails returns from record(), and
      // destroying a thread that is still joinable would end the whole test program.
      stop.request_stop();
      runner.join();
      ASSERT_TRUE(cycled);
      ASSERT_TRUE(quoted);
      ASSERT_TRUE(filled);
      EXPECT_EQ(code, 0);
      // A failed write would have ended the recording without ending the run, so the exit code
      // alone does not show that the recording is whole.
      EXPECT_TRUE(recorder.active());
    }
    recorded = true;
  }

  static test_support::TempDir* dir;
  static std::filesystem::path config, recording;
  static std::string live_db;
  static bool recorded;
};

test_support::TempDir* RecordedRun::dir = nullptr;
std::filesystem::path RecordedRun::config, RecordedRun::recording;
std::string RecordedRun::live_db;
bool RecordedRun::recorded = false;

TEST_F(RecordedRun, ReplaysIntoTheSameLedger) {
  ASSERT_TRUE(recorded) << "the live run did not get as far as a filled maker quote";
  ReplayPlan plan;
  plan.config_path = config;
  plan.period_dir = recording;
  plan.db_path = dir->path() / "replay.db";
  const auto replayed = run_replay(plan);
  ASSERT_TRUE(replayed) << replayed.error().message;
  EXPECT_TRUE(replayed->failures.empty()) << fmt::format("{}", fmt::join(replayed->failures, "\n"));

  expect_same_ledger(live_db, plan.db_path->string());
}

// `korrin explain --recording` on every order the live run booked: each cycle run again
// decides the same; under another Kelly fraction the paper orders differ in size; a recording
// that starts after an order does not cover it.
TEST_F(RecordedRun, ExplainReRunsTheCycleOfEachOrder) {
  ASSERT_TRUE(recorded) << "the live run did not get as far as a filled maker quote";
  store::testing::RawDb raw(live_db);
  const auto explained = [&](const std::filesystem::path& with_config, store::Ledger ledger,
                             std::int64_t id, const std::filesystem::path& from) {
    return explain_rerun(with_config, live_db, ledger, id, from);
  };
  const auto ids = [&](const char* table) {
    std::vector<std::int64_t> out;
    for (const auto& row : raw.rows(fmt::format("SELECT id FROM {} ORDER BY id", table)))
      out.push_back(std::stoll(row[0]));
    return out;
  };
  const auto paper = ids("paper_orders");
  const auto maker = ids("maker_sim_orders");
  ASSERT_FALSE(paper.empty());
  ASSERT_FALSE(maker.empty());
  for (const auto& [ledger, list] :
       {std::pair{store::Ledger::Paper, paper}, std::pair{store::Ledger::Maker, maker}}) {
    for (const std::int64_t id : list) {
      SCOPED_TRACE(fmt::format("{} {}", store::as_str(ledger), id));
      const json rerun = explained(config, ledger, id, recording);
      EXPECT_EQ(rerun.value("covered", false), true) << rerun.dump();
      EXPECT_EQ(rerun.value("verdict", ""), "same") << rerun.dump();
      EXPECT_EQ(rerun.value("order_id", json()), id);
    }
  }

  // The same recording under a smaller stake cap: the stakes differ.
  std::string text;
  {
    std::ifstream in(config);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string cap = "max_stake_usd = 25";
  const auto at = text.find(cap);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, cap.size(), "max_stake_usd = 3");
  const auto smaller = dir->path() / "smaller.toml";
  std::ofstream(smaller) << text;
  const json differs = explained(smaller, store::Ledger::Paper, paper.front(), recording);
  EXPECT_EQ(differs.value("verdict", ""), "different") << differs.dump();
  bool shares = false;
  for (const auto& line : differs["differences"]) {
    shares = shares || line.get<std::string>().starts_with("shares: ");
  }
  EXPECT_TRUE(shares) << differs.dump();

  // A recording that starts after the order covers none of it.
  test_support::TempDir later;
  std::filesystem::create_directory(later.path() / "2099-01-01");
  later.write("2099-01-01/timeline.jsonl",
              R"({"at":"2099-01-01T00:00:00Z","type":"recording","version":1})"
              "\n");
  const json uncovered = explained(config, store::Ledger::Paper, paper.front(), later.path());
  EXPECT_EQ(uncovered.value("covered", true), false) << uncovered.dump();
  EXPECT_NE(uncovered.value("why", "").find("starts on 2099-01-01"), std::string::npos)
      << uncovered.dump();
}

// ---- A live run that met bodies it could not read, recorded and replayed ----

// Scans only, against a forecast service that first sends a gzip stream cut short (twice: the
// retry is cut as well) and then a page that is not JSON, before whole answers: the first two
// cycles skip the event, the later ones book orders.
class RecordedBadBodies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new test_support::TempDir();
    record();
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }

  static void record() {
    MockVenue venue;
    const auto today = date::floor<date::days>(std::chrono::system_clock::now());
    const date::year_month_day day{today + date::days(1)};
    json markets = json::array();
    for (const char* label : {"19°C or below", "20°C", "21°C", "22°C or above"}) {
      json m = test_support::market(std::string("t-") + label, label, json{{"rate", 0.02}});
      m["description"] = "Resolves by https://www.wunderground.com/history/daily/xx/TEST";
      markets.push_back(std::move(m));
    }
    json e = test_support::event("e1", date::format("%F", day), false, markets);
    e["title"] = fmt::format("Highest temperature in Testville on {} {}?",
                             date::format("%B", day.month()), unsigned(day.day()));
    venue.set_events({e});
    const std::string forecast = test_support::forecast_body(day);
    const std::string gz = test_support::gzipped(forecast);
    const test_support::Fault cut{200, {}, gz.substr(0, gz.size() / 2), "gzip"};
    venue.serve("/forecast", forecast);
    venue.queue_faults("/forecast", {cut, cut, {200, {}, std::string(kNotJson)}});
    dir->write("stations.toml",
               "[[station]]\ncode='TEST'\ncity='Testville'\nlatitude=1\nlongitude=2\n"
               "timezone='UTC'\n");
    dir->write("obs-TEST.json", "[]");
    config =
        dir->write("korrin.toml",
                   test_support::config_head(0) +
                       fmt::format(R"(http_retries = 1
http_backoff_ms = 1
listing_api = "{0}"
forecast = "{0}/forecast"
observations_url = "{1}"
)",
                                   venue.base(), (dir->path() / "obs-{station}.json").string()));
    recording = dir->path() / "recording";
    live_db = (dir->path() / "korrin.db").string();
    Recorder recorder(recording);
    std::stop_source stop;
    int code = -1;
    std::thread runner([&] { code = run_live(config, stop.get_token(), &recorder); });
    const bool booked = MockMarketChannel::wait_until(
        [&] {
          if (!std::filesystem::exists(live_db)) return false;
          store::testing::RawDb raw(live_db);
          if (raw.integer("SELECT COUNT(*) FROM sqlite_master WHERE name = 'paper_cycles'") == 0)
            return false;
          return raw.integer("SELECT COUNT(*) FROM paper_cycles") >= 4;
        },
        std::chrono::seconds(60));
    stop.request_stop();
    runner.join();
    ASSERT_TRUE(booked);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(venue.requests("/forecast").size(), 4u) << "fetched until the cache held one";
    recorded = true;
  }

  // The forecast lines of the recording, in order.
  static std::vector<json> forecast_lines() {
    std::vector<json> out;
    const auto days = recorded_days(recording).value();
    for (const auto& [day, folder] : days) {
      for (json& line : timeline_lines(folder / "timeline.jsonl")) {
        if (line["type"] == "forecast") out.push_back(std::move(line));
      }
    }
    return out;
  }

  static constexpr const char* kNotJson = "<html><body>Service busy</body></html>";
  static test_support::TempDir* dir;
  static std::filesystem::path config, recording;
  static std::string live_db;
  static bool recorded;
};

test_support::TempDir* RecordedBadBodies::dir = nullptr;
std::filesystem::path RecordedBadBodies::config, RecordedBadBodies::recording;
std::string RecordedBadBodies::live_db;
bool RecordedBadBodies::recorded = false;

TEST_F(RecordedBadBodies, RecordsEachAsWhatTheLiveRunMadeOfIt) {
  ASSERT_TRUE(recorded) << "the live run did not get as far as four scans";
  const auto lines = forecast_lines();
  ASSERT_GE(lines.size(), 3u);
  // The body cut short is a failed transfer, as a timeout is; the page is kept as it came,
  // with why the scan could not read it.
  EXPECT_NE(lines[0].value("error", "").find("truncated body"), std::string::npos)
      << lines[0].dump();
  EXPECT_NE(lines[0].value("error", "").find("after 2 attempts"), std::string::npos)
      << lines[0].dump();
  EXPECT_FALSE(lines[0].contains("file"));
  ASSERT_TRUE(lines[1].contains("file")) << lines[1].dump();
  EXPECT_EQ(read_data_file(recording / lines[1]["file"].get<std::string>()).value(), kNotJson);
  EXPECT_NE(lines[1].value("decode_error", "").find("ensemble response"), std::string::npos)
      << lines[1].dump();
  EXPECT_FALSE(lines[2].contains("decode_error")) << lines[2].dump();
  store::testing::RawDb raw(live_db);
  EXPECT_GT(raw.integer("SELECT COUNT(*) FROM paper_orders"), 0);
}

// The replay takes the live run's path at each of them; a recording an older recorder wrote
// (no "decode_error", the page's bytes alone) replays the same way.
TEST_F(RecordedBadBodies, ReplaysIntoTheSameLedger) {
  ASSERT_TRUE(recorded) << "the live run did not get as far as four scans";
  test_support::TempDir older;
  std::filesystem::copy(recording, older.path() / "recording",
                        std::filesystem::copy_options::recursive);
  const auto days = recorded_days(older.path() / "recording").value();
  for (const auto& [day, folder] : days) {
    std::string text;
    for (json& line : timeline_lines(folder / "timeline.jsonl")) {
      line.erase("decode_error");
      text += line.dump() + "\n";
    }
    std::ofstream(folder / "timeline.jsonl") << text;
  }
  const std::pair<const char*, std::filesystem::path> recordings[] = {
      {"as recorded", recording}, {"as an older recorder wrote it", older.path() / "recording"}};
  for (const auto& [name, from] : recordings) {
    SCOPED_TRACE(name);
    ReplayPlan plan;
    plan.config_path = config;
    plan.period_dir = from;
    plan.db_path = from.parent_path() / "replay.db";
    const auto replayed = run_replay(plan);
    ASSERT_TRUE(replayed) << replayed.error().message;
    // The two scans that priced nothing for want of a forecast failed live, and fail again.
    ASSERT_EQ(replayed->failures.size(), 2u)
        << fmt::format("{}", fmt::join(replayed->failures, "\n"));
    for (const auto& [failure, why] :
         {std::pair{replayed->failures[0], "truncated body"},
          std::pair{replayed->failures[1], "unusable forecast response"}}) {
      EXPECT_NE(failure.find(": scan: forecast service failed for 1 of 1 events: "),
                std::string::npos)
          << failure;
      EXPECT_NE(failure.find(why), std::string::npos) << failure;
    }
    expect_same_ledger(live_db, plan.db_path->string());
  }
}

TEST_F(RecordedBadBodies, ExplainReRunsTheCycleOfEachOrder) {
  ASSERT_TRUE(recorded) << "the live run did not get as far as four scans";
  store::testing::RawDb raw(live_db);
  const auto orders = raw.rows("SELECT id FROM paper_orders ORDER BY id");
  ASSERT_FALSE(orders.empty());
  for (const auto& row : orders) {
    SCOPED_TRACE(row[0]);
    const json rerun =
        explain_rerun(config, live_db, store::Ledger::Paper, std::stoll(row[0]), recording);
    EXPECT_EQ(rerun.value("covered", false), true) << rerun.dump();
    EXPECT_EQ(rerun.value("verdict", ""), "same") << rerun.dump();
  }
}

// ---- A live scan killed inside its write transaction ----

// Whether a connection holds the ledger's write lock now: a write scope of our own cannot
// begin without waiting.
bool write_lock_held(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  sqlite3_busy_timeout(db, 0);
  const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return rc == SQLITE_BUSY;
}

// `korrin scan --record` killed (SIGKILL) while its cycle's write transaction is open, then
// started again on the same ledger and recording: the recording replays into the ledger the
// two runs left (the killed cycle leaves nothing in either, its forecast batch included). No
// outside request runs inside the transaction, so the test holds it open with a trigger of
// its own on the cycle's funnel row, which the cycle writes after its snapshots and orders: a
// count over a cross join that runs for minutes.
TEST(KilledScan, ReplaysIntoTheSameLedger) {
  MockVenue venue;
  test_support::TempDir dir;
  const auto today = date::floor<date::days>(std::chrono::system_clock::now());
  const date::year_month_day day{today + date::days(1)};
  json markets = json::array();
  for (const char* label : {"19°C or below", "20°C", "21°C", "22°C or above"}) {
    json m = test_support::market(std::string("t-") + label, label, json{{"rate", 0}});
    m["description"] = "Resolves by https://www.wunderground.com/history/daily/xx/TEST";
    markets.push_back(std::move(m));
    venue.set_book(std::string("t-") + label + "-yes",
                   {{"asset_id", std::string("t-") + label + "-yes"},
                    {"bids", {{{"price", ".10"}, {"size", "40"}}}},
                    {"asks", {{{"price", ".12"}, {"size", "40"}}}}});
  }
  json e = test_support::event("e1", date::format("%F", day), false, markets);
  e["title"] = fmt::format("Highest temperature in Testville on {} {}?",
                           date::format("%B", day.month()), unsigned(day.day()));
  venue.set_events({e});
  dir.write("stations.toml",
            "[[station]]\ncode='TEST'\ncity='Testville'\nlatitude=1\nlongitude=2\n"
            "timezone='UTC'\n");
  dir.write("forecast.json", test_support::forecast_body(day));
  dir.write("obs-TEST.json", "[]");
  const auto config = dir.write(
      "korrin.toml", test_support::config_head(0) +
                         fmt::format(R"(http_retries = 0
listing_api = "{0}"
books_api = "{0}"
forecast = "{1}"
observations_url = "{2}"
)",
                                     venue.base(), (dir.path() / "forecast.json").string(),
                                     (dir.path() / "obs-{station}.json").string()));
  const std::string live_db = (dir.path() / "korrin.db").string();
  const std::filesystem::path recording = dir.path() / "recording";
  ASSERT_TRUE(store::Store::open(live_db));
  {
    store::testing::RawDb raw(live_db);
    raw.exec("CREATE TABLE hold(x INTEGER)");
    raw.exec(
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 2000) "
        "INSERT INTO hold SELECT x FROM n");
    raw.exec(
        "CREATE TRIGGER hold_cycle AFTER INSERT ON paper_cycles BEGIN "
        "SELECT COUNT(*) FROM hold a, hold b, hold c; END");
  }
  const std::vector<std::string> args{"--config", config.string(), "scan", "--record",
                                      recording.string()};
  // The analysis ends with its forecast cache line, before the cycle's write scope begins;
  // after it, a writer holding the ledger is the cycle inside its scope.
  const auto killed = test_support::run_korrin_until(
      args,
      [&](const std::string& err) {
        return err.find("INFO korrin::driver: forecast cache ") != std::string::npos &&
               write_lock_held(live_db);
      },
      SIGKILL, dir.path());
  ASSERT_EQ(killed.exit_code, -1) << "the scan ended before it was killed\n" << killed.err;
  {
    store::testing::RawDb raw(live_db);
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM paper_cycles"), 0) << "the cycle committed";
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM snapshots"), 0);
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM forecast_batches"), 0);
    raw.exec("DROP TRIGGER hold_cycle");
    raw.exec("DROP TABLE hold");
  }

  const auto again = test_support::run_korrin_until(args, "job done job=scan", dir.path());
  ASSERT_EQ(again.exit_code, 0) << again.err;
  ASSERT_GE(store::testing::RawDb(live_db).integer("SELECT COUNT(*) FROM paper_cycles"), 1);

  ReplayPlan plan;
  plan.config_path = config;
  plan.period_dir = recording;
  plan.db_path = dir.path() / "replay.db";
  const auto replayed = run_replay(plan);
  ASSERT_TRUE(replayed) << replayed.error().message;
  EXPECT_TRUE(replayed->failures.empty()) << fmt::format("{}", fmt::join(replayed->failures, "\n"));
  expect_same_ledger(live_db, plan.db_path->string());
}

}  // namespace
}  // namespace korrin::driver
