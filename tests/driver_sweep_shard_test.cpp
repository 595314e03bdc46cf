// A sweep split into shards: the split, the shard files and their stamps, and the merge that
// gives back the whole sweep or refuses shards that do not make one.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "jobs/sweep_run.h"
#include "jobs/sweep_shard.h"
#include "support/paths.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace korrin::driver {
namespace {

namespace fs = std::filesystem;
using test_support::run_korrin;
using test_support::slurp;

// The example files are read from the source tree. A test that alters one first copies it into a
// TempDir, so the tree stays as it is and no test sees another's changes.
const fs::path kExamples = test_support::source_dir() / "examples";
const fs::path kPeriod = kExamples / "period";

// Two stakes, one flag and two cash amounts give 2 x 1 x 2 = 4 variants, the count that the first
// test's split and row places rest on.
constexpr const char* kGrid = R"(base = "korrin.toml"
[grid]
max_stake_usd = [5.0, 25.0]
enable_trend_entries = [true]
[grid.driver]
trend_cash_usd = [2.0, 5.0]
)";

// A copy of the example configuration (with the station table and listing it names) and the
// grid above in `dir`; returns the grid's path.
fs::path sweep_folder(const fs::path& dir) {
  fs::create_directories(dir);
  // copy_file throws when the target exists, so `dir` must not already hold a copy: call this once
  // per folder.
  for (const char* name : {"korrin.toml", "stations.toml", "listing.json"})
    fs::copy_file(kExamples / name, dir / name);
  // The temporary stream closes at the end of the statement, so the grid is fully on disk before
  // its path is handed out.
  std::ofstream(dir / "grid.toml") << kGrid;
  return dir / "grid.toml";
}

// The quotes keep a path with spaces as one argument of the command line. The path itself must
// hold no single quote, since it goes in unescaped.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// ---- The whole sweep and its shards ----

TEST(SweepShard, MergedShardsGiveTheRowsAndOutputOfTheWholeSweep) {
  test_support::TempDir dir;
  const auto grid = sweep_folder(dir.path() / "grid");
  // The rows of this in-process run are the reference for the merge below. The empty last member
  // names no folder for ledgers.
  auto whole = run_sweep({grid, {kPeriod}, 2, {}});
  ASSERT_TRUE(whole) << whole.error().message;
  ASSERT_EQ(whole->rows.size(), 4u);

  // The table with the report under it; --out holds the JSON, CSV and HTML forms.
  const std::string report = "--walk-forward 2 --sort roi";
  // The same `report` options go to the whole sweep here and to the merge later, since the two
  // printed texts are compared as they stand.
  const auto printed = run_korrin(fmt::format("sweep {} {} --jobs 2 {} --out {}", quoted(grid),
                                              quoted(kPeriod), report, quoted(dir.path() / "w")));
  ASSERT_EQ(printed.exit_code, 0) << printed.err;
  // Three shards of four variants: the split is uneven, and a shard's share does not depend
  // on its --jobs.
  const auto shards = dir.path() / "shards";
  for (int i = 1; i <= 3; ++i) {
    // The three runs share one output folder. Their files do not collide because the file name
    // carries the index and the count, as in shard-1-of-3.json.
    const auto run =
        run_korrin(fmt::format("sweep {} {} --shard {}/3 --jobs {} --out {}", quoted(grid),
                               quoted(kPeriod), i, i == 1 ? 2 : 1, quoted(shards)));
    ASSERT_EQ(run.exit_code, 0) << run.err;
  }
  auto first = read_shard_file(shards / "shard-1-of-3.json");
  ASSERT_TRUE(first) << first.error().message;
  // Places 0 and 3 both leave 0 modulo 3, so shard 1 gets two rows, while shards 2 and 3 get only
  // place 1 and place 2.
  ASSERT_EQ(first->rows.size(), 2u);
  EXPECT_EQ(first->rows[0].place, 0u);
  EXPECT_EQ(first->rows[1].place, 3u);
  // The file records the size of the whole grid, not its own two rows, which lets a merge tell
  // that a variant is absent.
  EXPECT_EQ(first->variants, 4u);

  auto files = find_shard_files({shards});
  ASSERT_TRUE(files) << files.error().message;
  auto merged = merge_shards(*files);
  ASSERT_TRUE(merged) << merged.error().message;
  // This is exact equality, floating-point figures included, so it holds only if the shard files
  // lose no digit on the way.
  EXPECT_EQ(*merged, whole->rows);

  // The merge is given neither grid nor period: what it prints has to come from the shard files
  // and the report options alone.
  const auto joined = run_korrin(
      fmt::format("sweep merge {} {} --out {}", quoted(shards), report, quoted(dir.path() / "m")));
  ASSERT_EQ(joined.exit_code, 0) << joined.err;
  EXPECT_EQ(joined.out, printed.out);
  for (const char* name : {"results.json", "results.csv", "report.html"}) {
    SCOPED_TRACE(name);
    const auto text = slurp(dir.path() / "w" / name);
    // Two empty texts would compare equal, so the reference has to hold something before the
    // comparison means anything.
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(slurp(dir.path() / "m" / name), text);
  }

  // A shard missing is refused by the program too, naming it.
  fs::remove(shards / "shard-2-of-3.json");
  // This comes after the successful merge because it spoils the folder. Exit code 1 marks input
  // that was refused; wrong arguments give 2, as the next test shows.
  const auto refused = run_korrin(fmt::format("sweep merge {}", quoted(shards)));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("missing shard 2 of 3"), std::string::npos) << refused.err;
  // Nothing goes to standard output on a refusal, so a script reading it cannot take a partial
  // table for a result.
  EXPECT_TRUE(refused.out.empty());
}

TEST(SweepShard, ShardNeedsAnOutFolderAndLeavesTheReportToTheMerge) {
  const struct {
    const char* args;
    const char* says;
  } cases[] = {
      {"--shard 1/2", "--shard needs --out DIR"},
      {"--shard 0/2 --out x", "must be I/N with 1 <= I <= N"},
      {"--shard 3/2 --out x", "must be I/N with 1 <= I <= N"},
      {"--shard 1/2 --out x --walk-forward 2", "give them to korrin sweep merge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The test writes no grid.toml, so the arguments have to be refused before the grid is needed.
    const auto run = run_korrin(fmt::format("sweep grid.toml {} {}", quoted(kPeriod), c.args));
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
}

// ---- The shard file ----

sweep::VariantResult result(std::size_t place) {
  sweep::VariantResult r;
  // Name and setting follow from the place, so a row that lands in the wrong spot shows up: place
  // 0 is v0 with 0.1, place 4 is v4 with 0.5.
  r.variant = {fmt::format("v{}", place), {{"kelly_fraction", fmt::format("0.{}", place + 1)}}};
  r.orders = 3 + place;
  // For place 1 the sum is 0.30000000000000004, which a writer that rounds to fewer digits would
  // turn into 0.3.
  r.net_pnl = 0.1 + 0.2 * static_cast<double>(place);  // not exact in binary
  // A fixed number of decimals would print this as zero.
  r.stake = 1e-300;
  r.roi = -2.0 / 3.0;
  r.days = {{"2026-07-17", 2, 1, 10.25, -1.0 / 7.0}};
  // The largest 64-bit unsigned value. A reader that goes through a double would round it up to
  // 2^64, which no longer fits.
  r.funnel.new_orders = 18446744073709551615ull;
  return r;
}

// Shard `index` of `count` of a grid of `variants`, with a stamp.
ShardResults shard(std::size_t index, std::size_t count, std::size_t variants = 5) {
  // The stamp is given in the order grid, period, version, commit; the refusals tested below quote
  // these same texts.
  ShardResults s{{index, count}, variants, {"aa11", "bb22", "0.1.0", "cc33"}, {}};
  for (std::size_t p = 0; p < variants; ++p) {
    // The rows are picked with the same in_shard the program offers. Of five variants, shard 1 of
    // 2 holds places 0, 2 and 4, and shard 2 holds 1 and 3.
    if (in_shard(p, s.shard)) s.rows.push_back({p, result(p)});
  }
  return s;
}

TEST(SweepShard, ShardFilesReadBackEveryFigureExactly) {
  test_support::TempDir dir;
  ShardResults s = shard(2, 2);
  s.rows[0].result.error = "the ledger is locked";
  s.rows[0].result.variant.settings.push_back({"driver.trend_cash_usd", "2.0"});
  s.rows[0].result.brier = std::nullopt;
  // JSON has no number for infinity, so both signs need a form of their own in the file that reads
  // back as the same value.
  s.rows[1].result.sharpe = HUGE_VAL;
  s.rows[1].result.maker_pnl = -HUGE_VAL;
  auto path = write_shard_file(dir.path(), s);
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(path->filename(), "shard-2-of-2.json");
  auto read = read_shard_file(*path);
  ASSERT_TRUE(read) << read.error().message;
  // NaN is kept out of this comparison because it does not equal itself; one NaN would make the
  // whole check fail even for a perfect file.
  EXPECT_EQ(*read, s);
  // A figure that is not a number still reads back as one.
  s.rows[1].result.maker_fill_rate = std::nan("");
  // Writing the same shard again replaces its file, so `path` from the first write still names the
  // one to read.
  ASSERT_TRUE(write_shard_file(dir.path(), s));
  read = read_shard_file(*path);
  ASSERT_TRUE(read);
  // The figure is optional. A NaN written as null could come back as no figure at all, so its
  // presence is checked before its value.
  ASSERT_TRUE(read->rows[1].result.maker_fill_rate);
  EXPECT_TRUE(std::isnan(*read->rows[1].result.maker_fill_rate));
}

TEST(SweepShard, TheSplitIsByPlaceModuloTheShardCount) {
  const struct {
    const char* text;
    std::vector<std::size_t> places;  // of 7 variants
  } cases[] = {{"1/1", {0, 1, 2, 3, 4, 5, 6}}, {"1/3", {0, 3, 6}}, {"3/3", {2, 5}}, {"8/8", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = parse_shard(c.text);
    ASSERT_TRUE(s) << s.error().message;
    std::vector<std::size_t> places;
    for (std::size_t p = 0; p < 7; ++p) {
      if (in_shard(p, *s)) places.push_back(p);
    }
    EXPECT_EQ(places, c.places);
  }
  // The last two are texts that a lenient parser such as strtoul accepts: it skips leading spaces
  // and wraps a minus sign round to a huge value.
  for (const char* bad : {"", "1", "0/1", "2/1", "1/0", "a/2", "1/2/3", "-1/2", " 1/2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_shard(bad));
  }
}

// ---- Stamps ----

TEST(SweepShard, StampsFollowTheInputsNotWhereTheyLie) {
  test_support::TempDir dir;
  const auto grid = sweep_folder(dir.path() / "a");
  const auto period = dir.path() / "period";
  fs::copy(kPeriod, period, fs::copy_options::recursive);
  auto stamp = sweep_stamp(grid, {period});
  ASSERT_TRUE(stamp) << stamp.error().message;
  EXPECT_EQ(stamp->grid.size(), 64u);
  EXPECT_EQ(stamp->period.size(), 64u);

  // The same inputs elsewhere.
  const auto moved = sweep_folder(dir.path() / "b");
  auto same = sweep_stamp(moved, {kPeriod});
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(*same, *stamp);

  const auto append = [](const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::app) << text;
  };
  // A comment leaves the base configuration's share of the stamp alone, but a bare newline in the
  // station table or a period file, or a note in the grid file, does change it.
  const struct {
    const char* name;
    std::function<void()> change;
    bool grid_changes;
    bool period_changes;
  } cases[] = {
      // The configurations count as read, not as written.
      {"a comment in the base configuration",
       [&] { append(moved.parent_path() / "korrin.toml", "# a note\n"); }, false, false},
      {"the base configuration",
       [&] { append(moved.parent_path() / "korrin.toml", "maker_queue_model = \"at_touch\"\n"); },
       true, false},
      {"the station table", [&] { append(moved.parent_path() / "stations.toml", "\n"); }, true,
       false},
      {"the grid file", [&] { append(moved, "# a note\n"); }, true, false},
      {"a period file", [&] { append(period / "timeline.jsonl", "\n"); }, false, true},
      {"a new period file", [&] { append(period / "data" / "extra.json", "{}"); }, false, true},
  };
  // The changes pile up in the same folders, so a stamp is compared with the one just before it,
  // not with the first. Otherwise an early change would show in the later cases too.
  auto before = *stamp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    auto after = sweep_stamp(moved, {period});
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(after->grid != before.grid, c.grid_changes);
    EXPECT_EQ(after->period != before.period, c.period_changes);
    before = *after;
  }
  // Two periods count in their order.
  auto one = period_digest({period, kPeriod});
  // The cases above have altered `period`, so the two folders now differ and swapping them is a
  // real change of input.
  auto other = period_digest({kPeriod, period});
  ASSERT_TRUE(one && other);
  EXPECT_NE(*one, *other);
  EXPECT_FALSE(period_digest({dir.path() / "nowhere"}));
}

// ---- Refused merges ----

TEST(SweepShard, MergeRefusesShardsThatDoNotMakeOneSweep) {
  using Files = std::vector<std::pair<std::string, ShardResults>>;  // folder/name -> shard
  // The shard is taken by value, so the change touches a copy and a broken shard can be built
  // inside the table.
  const auto with = [](ShardResults s, const std::function<void(ShardResults&)>& change) {
    change(s);
    return s;
  };
  // Every text in `says` must appear in the one message. Where two files disagree one against one,
  // the stamp of shard 1 is expected to stand. In the last case shard 1 of 2 holds places 0, 2 and
  // 4, and pop_back drops 4.
  const struct {
    const char* name;
    Files files;
    std::vector<std::string> says;
  } cases[] = {
      {"a missing shard", {{"a", shard(1, 3)}, {"a", shard(3, 3)}}, {"missing shard 2 of 3"}},
      {"missing shards", {{"a", shard(2, 3)}}, {"missing shards 1, 3 of 3"}},
      {"a duplicate shard",
       {{"a", shard(1, 2)}, {"a", shard(2, 2)}, {"b", shard(1, 2)}},
       {"shard 1 of 2 is given twice", "a/shard-1-of-2.json", "b/shard-1-of-2.json"}},
      {"a foreign grid",
       {{"a", shard(1, 2)}, {"a", with(shard(2, 2), [](auto& s) { s.stamp.grid = "ff"; })}},
       {"foreign", "a/shard-2-of-2.json: another grid (ff rather than aa11)"}},
      {"a foreign period",
       {{"a", with(shard(1, 3), [](auto& s) { s.stamp.period = "ee"; })},
        {"a", shard(2, 3)},
        {"a", shard(3, 3)}},
       // The stamp most files share is the sweep's.
       {"foreign", "a/shard-1-of-3.json: another period (ee rather than bb22)"}},
      {"another version",
       {{"a", shard(1, 2)}, {"a", with(shard(2, 2), [](auto& s) { s.stamp.version = "0.0.9"; })}},
       {"foreign",
        "shard-2-of-2.json: another korrin version (0.0.9 cc33 rather than 0.1.0 cc33)"}},
      {"another build",
       {{"a", shard(1, 2)}, {"a", with(shard(2, 2), [](auto& s) { s.stamp.commit = "dd"; })}},
       {"foreign", "another korrin version (0.1.0 dd rather than 0.1.0 cc33)"}},
      {"another split",
       {{"a", shard(1, 2)}, {"a", shard(2, 2)}, {"b", shard(2, 3)}},
       {"foreign", "b/shard-2-of-3.json: split into 3 shards rather than 2"}},
      {"a variant twice",
       {{"a", shard(1, 2)},
        {"a", with(shard(2, 2),
                   [](auto& s) {
                     // Place 0 already belongs to shard 1 of 2, so v0 now has two rows although no
                     // shard is given twice.
                     s.rows.push_back({0, result(0)});
                   })}},
       {"variant 0 ('v0') is given twice", "shard-1-of-2.json", "shard-2-of-2.json"}},
      {"a variant missing",
       {{"a", with(shard(1, 2), [](auto& s) { s.rows.pop_back(); })}, {"a", shard(2, 2)}},
       {"variant 4 of the grid (from 0) is in no shard file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    std::vector<fs::path> inputs;
    for (const auto& [folder, s] : c.files) {
      const auto path = dir.path() / folder;
      fs::create_directories(path);
      // The file name comes from the shard's index and count, so two copies of one shard need
      // different folders or the second would replace the first.
      ASSERT_TRUE(write_shard_file(path, s));
      // A folder is listed once however many shards it holds, in order of first use. A repeat in
      // the message then comes from the case and not from the input list.
      if (std::find(inputs.begin(), inputs.end(), path) == inputs.end()) inputs.push_back(path);
    }
    auto files = find_shard_files(inputs);
    // Finding the files succeeds in these cases; it is the merge that must refuse them.
    ASSERT_TRUE(files) << files.error().message;
    auto merged = merge_shards(*files);
    ASSERT_FALSE(merged);
    for (const auto& part : c.says)
      EXPECT_NE(merged.error().message.find(part), std::string::npos) << merged.error().message;
  }
}

TEST(SweepShard, MergeRefusesFilesThatDoNotReadNamingThem) {
  const struct {
    const char* name;
    std::string text;
    const char* says;
  } cases[] = {
      {"not JSON", "{\"shard\": ", "is not JSON"},
      {"a field missing", "{\"korrin_sweep_shard\": 1, \"shard\": 1}", "is malformed"},
      {"another format", "{\"korrin_sweep_shard\": 2}", "format 2 is not 1"},
      {"a figure of the wrong type",
       [] {
         // Starting from a valid file and spoiling one field means that the refusal can only come
         // from that field.
         auto json = shard_json(shard(1, 1, 1));
         json["rows"][0]["orders"] = "three";
         return json.dump();
       }(),
       "\"three\" is not a count"},
      {"a shard outside its split",
       [] {
         auto json = shard_json(shard(1, 1, 1));
         json["shard"] = 2;
         return json.dump();
       }(),
       "shard 2 of 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const auto file = dir.write("shard-1-of-1.json", c.text);
    // The path goes straight to the merge, which reads the file itself and so has to put the path
    // into its own message.
    auto merged = merge_shards({file});
    ASSERT_FALSE(merged);
    EXPECT_NE(merged.error().message.find(c.says), std::string::npos) << merged.error().message;
    EXPECT_NE(merged.error().message.find(file.string()), std::string::npos)
        << merged.error().message;
  }
  test_support::TempDir empty;
  auto none = find_shard_files({empty.path()});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message.find("holds no shard files"), std::string::npos);
  // A folder that does not exist is an error just like an empty one, not a sweep of no shards.
  EXPECT_FALSE(find_shard_files({empty.path() / "gone"}));
}

}  // namespace
}  // namespace korrin::driver
