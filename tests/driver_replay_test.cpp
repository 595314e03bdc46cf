// The replay end to end over the hand-made period of tests/fixtures/period, the recorded
// period format, and the order-book feed.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "commands/replay_command.h"
#include "feed/feed.h"
#include "korrin/log.h"
#include "record/period.h"
#include "record/recorder.h"
#include "record/replay_sources.h"
#include "support/paths.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace korrin::driver {
namespace {

using nlohmann::json;
using store::testing::RawDb;

const std::filesystem::path kPeriod =
    korrin::test_support::source_dir() / "tests" / "fixtures" / "period";

// ---- The replay, end to end ----

class ReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = dir.path() / "ledger" / "replay.db";
    auto summary = run_replay({kPeriod / "korrin.toml", kPeriod, db});
    ASSERT_TRUE(summary) << summary.error().message;
    result = *summary;
  }

  test_support::TempDir dir;
  std::filesystem::path db;
  ReplaySummary result;
};

TEST_F(ReplayTest, BooksTheSignalsOfTheScanWithTheirFees) {
  EXPECT_TRUE(result.failures.empty()) << result.failures.front();
  EXPECT_EQ(result.steps, 12u);
  EXPECT_EQ(result.scans, 1u);
  RawDb raw(db.string());
  // Every member is 21.0 °C: YES "21°C" has probability 1, the rest 0. NO "20°C" costs
  // 1 - 0.25 = 0.75 (edge 0.25), NO "22°C or above" 0.85 (edge 0.15); "19°C or below"
  // (edge 0.05) is below the threshold. Kelly 0.25 x 1000 x 1 is capped at 10 USD.
  // m20 pays the fee 0.05 x 0.75 x 0.25 = 0.009375 a share: net edge 0.240625 keeps the
  // 10 USD cash, 10 / 0.759375 = 13.168724 shares for 9.876543 USD and 0.123457 of fee.
  const auto rows = raw.rows(
      "SELECT market_id, side, price, round(shares, 6), round(usd, 6), round(entry_fee, 6), "
      "status, round(pnl, 6) FROM paper_orders ORDER BY market_id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"m20", "NO", "0.75", "13.168724", "9.876543",
                                               "0.123457", "settled", "3.292181"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"m22", "NO", "0.85", "11.764706", "10.0", "0.0",
                                               "settled", "1.764706"}));
}

TEST_F(ReplayTest, WritesTheFunnelOfTheCycle) {
  RawDb raw(db.string());
  // Two candidates, one of them in the priority band (edge 0.15 < 0.2), both booked.
  EXPECT_EQ(raw.rows("SELECT candidate_count, priority_candidate_count, event_cap_skipped, "
                     "fee_lookup_failed, fee_gate_skipped, exposure_cap_skipped, "
                     "duplicate_skipped, new_orders FROM paper_cycles"),
            (std::vector<std::vector<std::string>>{{"2", "1", "0", "0", "0", "0", "0", "2"}}));
  EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM snapshots"), 4);
  EXPECT_EQ(result.scan.funnel.new_orders, 2u);
}

TEST_F(ReplayTest, SettlesWithTheWinnerAndSummarisesGrossAndNet) {
  // NO "20°C": 13.168724 x (1 - 0.75) = 3.292181; NO "22°C or above": 11.764706 x 0.15 =
  // 1.764706. Net of the 0.123457 fee: 4.933430.
  EXPECT_EQ(result.settle.orders_settled, 2u);
  EXPECT_NEAR(result.settle.pnl, 5.056887, 1e-6);
  ASSERT_TRUE(result.results);
  EXPECT_EQ(result.results->settled_orders, 2u);
  EXPECT_NEAR(result.results->total_pnl, 5.056887, 1e-6);
  EXPECT_NEAR(result.results->fee_aware_forward.net_pnl, 4.933430, 1e-6);
  RawDb raw(db.string());
  EXPECT_EQ(raw.text("SELECT winning_bucket FROM settlements"), "21°C");
}

TEST_F(ReplayTest, FillsOneMakerQuoteAndExpiresTheOther) {
  RawDb raw(db.string());
  // "join" rests at the best bid 0.74 behind 10 shares with 10 / 0.74 shares; "improve" bids
  // 0.75 below the 0.76 ask. The sale of 20 at 0.74 trades through "improve" (filled) and
  // reaches "join" with 10 shares; "join" expires at 12:30, before the second sale.
  const auto rows = raw.rows(
      "SELECT policy, price, round(shares, 6), queue_ahead, status, round(filled_shares, 6), "
      "fill_exchange_ts FROM maker_sim_orders ORDER BY policy");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"improve", "0.75", "13.333333", "0.0", "filled",
                                               "13.333333", "1784290200000"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"join", "0.74", "13.513514", "10.0", "expired",
                                               "10.0", "NULL"}));
  EXPECT_EQ(result.maker.filled, 1u);
  EXPECT_EQ(result.maker.expired, 1u);
  EXPECT_EQ(result.feed.malformed, 1u);
  EXPECT_EQ(result.feed.trades, 2u);
  EXPECT_EQ(result.feed.placed, 2u);
}

TEST_F(ReplayTest, CalibratesFromTheObservedDay) {
  RawDb raw(db.string());
  // The forecast fetched on 17 July for the 18th (lead 1) said 21.0; the 18th peaked at 21.2
  // (the hotter report of the 19th does not count).
  EXPECT_EQ(raw.rows("SELECT station, kind, lead_days, target_date, forecast, actual, "
                     "round(error, 6) FROM calibration_observations"),
            (std::vector<std::vector<std::string>>{
                {"KTST", "highest", "1", "2026-07-18", "21.0", "21.2", "-0.2"}}));
  // One day of errors is far from enough for a bias.
  EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM station_lead_bias"), 0);
}

TEST_F(ReplayTest, StampsTheLedgerWithThePeriodsTime) {
  RawDb raw(db.string());
  EXPECT_EQ(raw.text("SELECT ts FROM paper_cycles"), "2026-07-17T12:00:00+00:00");
  EXPECT_EQ(raw.text("SELECT MIN(ts) FROM paper_orders"), "2026-07-17T12:00:00+00:00");
  const auto summary = format_replay_summary(result);
  EXPECT_NE(summary.find("from 2026-07-17T11:50:00+00:00 to 2026-07-19T06:30:00+00:00"),
            std::string::npos)
      << summary;
}

// ---- A second replay into one ledger, and --resume ----

const std::filesystem::path kExample = korrin::test_support::source_dir() / "examples" / "period";
const std::filesystem::path kExampleConfig =
    korrin::test_support::source_dir() / "examples" / "korrin.toml";

// Every row of every table of the ledger at `db`, table by table in id order.
std::map<std::string, std::vector<std::vector<std::string>>> ledger_rows(
    const std::filesystem::path& db) {
  RawDb raw(db.string());
  std::map<std::string, std::vector<std::vector<std::string>>> out;
  for (const auto& table : raw.rows("SELECT name FROM sqlite_schema WHERE type = 'table'")) {
    out[table[0]] = raw.rows("SELECT * FROM " + table[0] + " ORDER BY rowid");
  }
  return out;
}

// A replay stopped after any step and resumed leaves the ledger a whole replay leaves, row for
// row: the steps before the stop are followed (data served, books kept) without a write.
TEST(ReplayResume, AReplayStoppedAnywhereAndResumedLeavesTheLedgerOfAWholeReplay) {
  test_support::TempDir dir;
  const auto whole = dir.path() / "whole.db";
  auto full = run_replay({kExampleConfig, kExample, whole});
  ASSERT_TRUE(full) << full.error().message;
  ASSERT_TRUE(full->failures.empty()) << full->failures.front();
  const auto want = ledger_rows(whole);
  auto period = Period::open({kExample});
  ASSERT_TRUE(period) << period.error().message;
  // After the first steps, inside the first day's scans and book messages (fills, expiries),
  // around the day gap, before and after each settle, before the calibration.
  for (const std::size_t stop : {0, 31, 32, 47, 100, 172, 173, 250, 352, 360, 361, 365}) {
    SCOPED_TRACE(stop);
    ASSERT_LT(stop, period->size());
    const auto db = dir.path() / ("stopped-" + std::to_string(stop) + ".db");
    ReplayPlan first{kExampleConfig, kExample, db};
    first.until = period->at(stop);
    auto stopped = run_replay(first);
    ASSERT_TRUE(stopped) << stopped.error().message;
    ReplayPlan rest{kExampleConfig, kExample, db};
    rest.resume = true;
    auto resumed = run_replay(rest);
    ASSERT_TRUE(resumed) << resumed.error().message;
    EXPECT_TRUE(resumed->failures.empty());
    EXPECT_EQ(resumed->skipped, stopped->steps);
    EXPECT_EQ(resumed->skipped + resumed->steps, period->size());
    EXPECT_EQ(resumed->scans + stopped->scans, full->scans);
    EXPECT_EQ(resumed->feed.placed + stopped->feed.placed, full->feed.placed);
    EXPECT_EQ(ledger_rows(db), want);
  }
}

// A replay writes its ledger a simulated day at a time: one stopped by a failure inside a day
// leaves the whole days before it and nothing of that day, and resumed once the failure is
// mended it leaves the ledger of a whole replay.
TEST(ReplayResume, AReplayStoppedInsideADayKeepsTheWholeDaysBeforeIt) {
  test_support::TempDir dir;
  const auto period = dir.path() / "period";
  std::filesystem::copy(kExample, period, std::filesystem::copy_options::recursive);
  const auto whole = dir.path() / "whole.db";
  ASSERT_TRUE(run_replay({kExampleConfig, period, whole}));
  // The listing of the second day's afternoon is broken: the steps before it on that day run,
  // then the replay stops at it.
  const auto listing = period / "data" / "listing-10.json";
  const auto kept = dir.path() / "listing-10.json";
  std::filesystem::rename(listing, kept);
  std::ofstream(listing) << "not a listing";
  const auto db = dir.path() / "stopped.db";
  auto stopped = run_replay({kExampleConfig, period, db});
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().message.find("timeline.jsonl:237"), std::string::npos)
      << stopped.error().message;
  auto opened = Period::open({period});
  ASSERT_TRUE(opened);
  const std::size_t first_day = opened->places()[0].count;
  const auto mark = RawDb(db.string()).rows("SELECT value FROM bot_meta WHERE key = 'replay_step'");
  ASSERT_EQ(mark.size(), 1u);
  EXPECT_EQ(json::parse(mark[0][0]).at("index"), first_day - 1);
  const auto rows = ledger_rows(db);
  for (const auto& row : rows.at("snapshots")) EXPECT_EQ(row[1].substr(0, 10), "2026-07-16");
  std::filesystem::rename(kept, listing);
  // A file gone missing stops it when that day is read.
  std::filesystem::rename(listing, kept);
  auto missing = run_replay({kExampleConfig, period, db, {}, {}, {}, true});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("timeline.jsonl:237: file "), std::string::npos)
      << missing.error().message;
  EXPECT_EQ(ledger_rows(db), rows);
  std::filesystem::rename(kept, listing);
  ReplayPlan rest{kExampleConfig, period, db};
  rest.resume = true;
  auto resumed = run_replay(rest);
  ASSERT_TRUE(resumed) << resumed.error().message;
  EXPECT_EQ(resumed->skipped, first_day);
  EXPECT_EQ(ledger_rows(db), ledger_rows(whole));
}

// Replays the example into `db` with files limited to `limit` bytes; exits 0 when the replay
// failed, as it must.
[[noreturn]] void replay_within_file_size(rlim_t limit, const std::filesystem::path& db) {
  std::signal(SIGXFSZ, SIG_IGN);
  const rlimit size{limit, limit};
  if (setrlimit(RLIMIT_FSIZE, &size) != 0) std::exit(2);
  auto full = run_replay({kExampleConfig, kExample, db});
  std::exit(full ? 1 : 0);
}

// A ledger that cannot grow (a full disk; here a file size limit in a child process) stops
// the replay with an error, leaving whole stretches and the mark of the last one: resumed
// once there is room, it leaves the ledger of a whole replay.
TEST(ReplayResume, AFullDiskLeavesWholeStretchesThatResume) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test_support::TempDir dir;
  const auto whole = dir.path() / "whole.db";
  ASSERT_TRUE(run_replay({kExampleConfig, kExample, whole}));
  for (const rlim_t limit : {120'000, 200'000, 300'000}) {
    SCOPED_TRACE(limit);
    const auto db = dir.path() / ("full-" + std::to_string(limit) + ".db");
    EXPECT_EXIT(replay_within_file_size(limit, db), ::testing::ExitedWithCode(0), "");
    ReplayPlan rest{kExampleConfig, kExample, db};
    rest.resume = true;
    auto resumed = run_replay(rest);
    ASSERT_TRUE(resumed) << resumed.error().message;
    EXPECT_EQ(ledger_rows(db), ledger_rows(whole));
  }
}

TEST(ReplayResume, ALedgerHoldingRowsIsRefusedUnlessItsReplayIsResumed) {
  test_support::TempDir dir;
  const auto db = dir.path() / "replay.db";
  ASSERT_TRUE(run_replay({kExampleConfig, kExample, db}));
  const auto before = ledger_rows(db);
  // A ledger a scan wrote, with no mark of a replay.
  const auto scanned = dir.path() / "scanned.db";
  {
    auto store = store::Store::open(scanned.string());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->insert_settlement(
        {"e", "Paris", gamma::ExtremeKind::Highest, "2026-07-18", "21°C"}));
  }
  // A ledger whose only rows are the health of a source, as a scan whose listing failed leaves.
  const auto health = dir.path() / "health.db";
  ASSERT_TRUE(store::Store::open(health.string()));
  RawDb(health.string())
      .exec(
          "INSERT INTO source_health (source, last_failure_ts, last_failure_reason) VALUES "
          "('listing', '2026-07-16T11:00:00+00:00', 'HTTP status 503')");
  // The example period with a byte of its first step changed (the same step, other bytes).
  const auto changed = dir.path() / "changed";
  std::filesystem::copy(kExample, changed, std::filesystem::copy_options::recursive);
  {
    std::ifstream in(changed / "timeline.jsonl");
    std::string timeline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    timeline.insert(timeline.find(',') + 1, " ");
    std::ofstream(changed / "timeline.jsonl", std::ios::trunc) << timeline;
  }
  // A ledger whose mark is not the JSON a replay writes.
  const auto garbled = dir.path() / "garbled.db";
  std::filesystem::copy_file(db, garbled);
  RawDb(garbled.string())
      .exec("UPDATE bot_meta SET value = '{\"index\": ' WHERE key = 'replay_step'");
  struct Case {
    const char* name;
    std::filesystem::path period, db;
    bool resume;
    std::vector<std::string> said;  // in the error, in this order
  };
  const Case cases[] = {
      {"a second replay",
       kExample,
       db,
       false,
       {"the ledger " + db.string() + " holds 8 paper orders, 2 shadow orders,",
        "198 maker quotes, 4 settlements, 364 snapshots,",
        "from a replay of " + kExample.string() +
            " from 2026-07-16T11:00:00+00:00 up to 2026-07-19T08:50:00+00:00 (367 of 367 steps)",
        "would book a second run", "--db FILE", "--resume"}},
      {"a ledger no replay wrote, replayed",
       kExample,
       scanned,
       false,
       {"holds 1 settlement not from a replay; a replay into it would book its run over those "
        "rows. Give a new ledger (--db FILE)"}},
      {"a ledger holding only source health",
       kExample,
       health,
       false,
       {"holds 1 source health record not from a replay", "--db FILE"}},
      {"a ledger no replay wrote, resumed",
       kExample,
       scanned,
       true,
       {"holds 1 settlement not from a replay; --resume continues only a replay", "--db FILE"}},
      {"another period resumed",
       kPeriod,
       db,
       true,
       {"from a replay of " + kExample.string(), "not of this period " + kPeriod.string(),
        "that period starts at 2026-07-16T11:00:00+00:00, this one at 2026-07-17T11:50:00+00:00",
        "--db FILE"}},
      {"a changed timeline resumed",
       changed,
       db,
       true,
       {"not of this period " + changed.string(),
        "its timeline timeline.jsonl is not the one replayed then"}},
      {"a garbled mark",
       kExample,
       garbled,
       true,
       {"cannot read the ledger " + garbled.string(),
        "the ledger's bot_meta row replay_step is not JSON"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto held = ledger_rows(c.db);
    ReplayPlan plan{kExampleConfig, c.period, c.db};
    plan.resume = c.resume;
    auto refused = run_replay(plan);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::InvalidInput);
    std::size_t at = 0;
    for (const std::string& part : c.said) {
      const auto found = refused.error().message.find(part, at);
      EXPECT_NE(found, std::string::npos) << part << "\nin: " << refused.error().message;
      if (found != std::string::npos) at = found + part.size();
    }
    EXPECT_EQ(ledger_rows(c.db), held);
  }
  EXPECT_EQ(ledger_rows(db), before);

  // Resumed after its last step, the replay runs nothing and books nothing twice; on a new
  // ledger --resume just replays.
  ReplayPlan again{kExampleConfig, kExample, db};
  again.resume = true;
  auto nothing = run_replay(again);
  ASSERT_TRUE(nothing) << nothing.error().message;
  EXPECT_EQ(nothing->steps, 0u);
  EXPECT_EQ(nothing->skipped, 367u);
  EXPECT_EQ(nothing->feed, FeedCounts{});
  EXPECT_EQ(ledger_rows(db), before);
  const std::string printed = format_replay_summary(*nothing);
  EXPECT_NE(printed.find("replayed no steps in "), std::string::npos) << printed;
  EXPECT_NE(printed.find("resumed: skipped 367 steps up to 2026-07-19T08:50:00+00:00"),
            std::string::npos)
      << printed;
  ReplayPlan fresh{kExampleConfig, kExample, dir.path() / "fresh.db"};
  fresh.resume = true;
  auto all = run_replay(fresh);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->skipped, 0u);
  EXPECT_EQ(ledger_rows(dir.path() / "fresh.db"), before);
}

// A recording resumed after it grew runs what was added only, and its mark then covers it
// all: resumed again, it runs nothing.
TEST(ReplayResume, ARecordingThatGrewResumesWithWhatWasAddedOnly) {
  // The hand-made period's last day comes after the replay of the others: in a day folder of
  // its own, or appended to the timeline file of the day being recorded.
  struct Case {
    const char* name;
    const char* second_day;    // the folder the last day's lines go to
    bool close_first = false;  // the first day is closed (compressed) before the resume
  };
  const Case cases[] = {{"a new day", "2026-07-19"},
                        {"the day's file grew", "2026-07-17"},
                        {"a new day after the first was closed", "2026-07-19", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const auto root = dir.path() / "recording";
    std::filesystem::create_directories(root);
    for (const char* file : {"fees.json", "forecast.json", "listing-open.json",
                             "listing-final.json", "observations.json"}) {
      std::filesystem::copy_file(kPeriod / file, root / file);
    }
    std::string first, second;
    {
      std::ifstream in(kPeriod / "timeline.jsonl");
      for (std::string line; std::getline(in, line);) {
        (line.find("\"2026-07-19") != std::string::npos ? second : first) += line + "\n";
      }
    }
    const auto append_to_day = [&](const char* day, const std::string& text) {
      std::filesystem::create_directories(root / day);
      std::ofstream(root / day / "timeline.jsonl", std::ios::app) << text;
    };
    append_to_day("2026-07-17", first);
    const auto db = dir.path() / "grown.db";
    auto day_one = run_replay({kPeriod / "korrin.toml", root, db});
    ASSERT_TRUE(day_one) << day_one.error().message;
    if (c.close_first) {
      ASSERT_TRUE(close_day(root / "2026-07-17"));
      ASSERT_TRUE(std::filesystem::exists(root / "2026-07-17" / "timeline.jsonl.zst"));
    }
    append_to_day(c.second_day, second);
    ReplayPlan plan{kPeriod / "korrin.toml", root, db};
    plan.resume = true;
    auto grown = run_replay(plan);
    ASSERT_TRUE(grown) << grown.error().message;
    EXPECT_EQ(grown->skipped, day_one->steps);
    EXPECT_EQ(grown->scans, 0u);
    EXPECT_EQ(grown->settles, 1u);
    auto again = run_replay(plan);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->steps, 0u);
    EXPECT_EQ(again->skipped, day_one->steps + grown->steps);
    const auto whole = dir.path() / "whole.db";
    ASSERT_TRUE(run_replay({kPeriod / "korrin.toml", root, whole}));
    EXPECT_EQ(ledger_rows(db), ledger_rows(whole));
  }
}

// A scan whose forecast the live run could not have priced nothing: it fails in the replay as
// it did live, with its writes (the funnel, the source health) made as the live run's were,
// and the summary says why its event was skipped.
TEST(Replay, AScanThatPricedNothingForAForecastOutageFailsAsItDidLive) {
  test_support::TempDir dir;
  for (const auto& entry : std::filesystem::directory_iterator(kPeriod)) {
    std::filesystem::copy(entry.path(), dir.path() / entry.path().filename());
  }
  std::ifstream in(kPeriod / "timeline.jsonl");
  std::string text;
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"type\": \"forecast\"") != std::string::npos) {
      line = R"({"at": "2026-07-17T11:50:00Z", "type": "forecast", "station": "KTST", )"
             R"("error": "HTTP status 503", "error_kind": 2, "http_status": 503})";
    }
    text += line + "\n";
  }
  dir.write("timeline.jsonl", text);
  const auto db = dir.path() / "r.db";
  const auto summary = run_replay({dir.path() / "korrin.toml", dir.path(), db});
  ASSERT_TRUE(summary) << summary.error().message;
  ASSERT_EQ(summary->failures.size(), 1u);
  EXPECT_EQ(summary->failures[0],
            "line 7: scan: forecast service failed for 1 of 1 events: HTTP status 503");
  RawDb raw(db.string());
  EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM paper_cycles"), 1);
  EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM paper_orders"), 0);
  EXPECT_EQ(raw.rows("SELECT source, last_success_ts, last_failure_ts, last_failure_reason FROM "
                     "source_health WHERE source = 'forecast'"),
            (std::vector<std::vector<std::string>>{
                {"forecast", "NULL", "2026-07-17T12:00:00+00:00", "HTTP status 503"}}));
  const std::string printed = format_replay_summary(*summary);
  for (const char* want : {"jobs: 1 scans, 1 settles, 1 calibrations, 1 failed\n",
                           "scans: 0 events priced, 1 skipped (no forecast 1), 0 snapshots;"}) {
    EXPECT_NE(printed.find(want), std::string::npos) << want << "\n" << printed;
  }
}

// The summary counts every "skipped malformed book message" the replay logs, those of the
// frames the reader could not read as well as those the feed skipped, as a live maker's does.
TEST(Replay, CountsEveryMalformedFrameAsALiveFeedDoes) {
  test_support::TempDir dir;
  std::string text = R"({"at":"2026-07-17T12:00:00Z","type":"recording","version":1})"
                     "\n";
  for (const char* frame : {
           "not json",
           R"({"event_type":"book","asset_id":"t","bids":[],"asks":[]})",          // no timestamp
           R"([{"event_type":"book","asset_id":"t","timestamp":"1","bids":[]}])",  // no asks
       }) {
    text += json{{"at", "2026-07-17T12:00:01Z"}, {"type", "book"}, {"frame", frame}}.dump() + "\n";
  }
  dir.write("timeline.jsonl", text);
  log::CapturingSink sink;
  const auto summary = run_replay({kPeriod / "korrin.toml", dir.path(), dir.path() / "r.db"});
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_EQ(summary->reader.unreadable, 2u);
  EXPECT_EQ(summary->feed.malformed, 1u);
  std::size_t warned = 0;
  for (const auto& event : sink.events())
    warned += event.message == "skipped malformed book message";
  EXPECT_EQ(warned, 3u);
  const std::string printed = format_replay_summary(*summary);
  EXPECT_NE(printed.find(", 3 malformed,"), std::string::npos) << printed;
}

// ---- The period format ----

// Opens the period at `dir` and reads each of its days, as a replay does: the first error.
Result<void> read_whole_period(const std::filesystem::path& dir) {
  auto period = Period::open({dir});
  if (!period) return tl::unexpected(period.error());
  for (std::size_t k = 0; k < period->places().size(); ++k) {
    auto stretch = period->stretch(k);
    if (!stretch) return tl::unexpected(stretch.error());
  }
  return {};
}

TEST(Timeline, BadTimelinesNameTheFileAndLine) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;  // the message after "<dir>/timeline.jsonl"
  };
  const Case cases[] = {
      {"not json", "{\"at\":", ":1: not a JSON object"},
      {"no time", R"({"type":"scan"})", ":1: no \"at\" time"},
      {"bad time", R"({"at":"yesterday","type":"scan"})",
       ":1: \"at\" \"yesterday\" is not an RFC 3339 time"},
      {"unknown type", R"({"at":"2026-07-17T12:00:00Z","type":"trade"})",
       ":1: unknown type \"trade\""},
      {"no station", R"({"at":"2026-07-17T12:00:00Z","type":"forecast","file":"f.json"})",
       ":1: a forecast line needs a \"station\""},
      {"missing file", R"({"at":"2026-07-17T12:00:00Z","type":"listing","file":"nowhere.json"})",
       ":1: file "},
      {"time goes back",
       "{\"at\":\"2026-07-17T12:00:00Z\",\"type\":\"scan\"}\n"
       "{\"at\":\"2026-07-17T11:00:00+00:00\",\"type\":\"scan\"}",
       ":2: time goes back from the line before"},
      {"empty", "\n\n", ": no steps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    dir.write("timeline.jsonl", c.text);
    auto timeline = load_timeline(dir.path());
    ASSERT_FALSE(timeline);
    const std::string prefix = (dir.path() / "timeline.jsonl").string();
    EXPECT_EQ(timeline.error().message.rfind(prefix + c.want, 0), 0u) << timeline.error().message;
    // A replay, reading the timeline a day at a time, meets the same error.
    auto streamed = read_whole_period(dir.path());
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().message.rfind(prefix + c.want, 0), 0u) << streamed.error().message;
  }
}

// A period read a day at a time gives the steps the whole timeline holds, however its lines
// order their members: the time and type of each line are read first without the rest.
TEST(Period, ReadsADayAtATimeTheStepsTheWholeTimelineHolds) {
  struct Case {
    const char* name;
    const char* text;
    std::size_t days;
  };
  const Case cases[] = {
      {"members in any order and a nested time",
       "{\"type\":\"scan\",\"at\":\"2026-07-17T12:00:00Z\"}\n"
       "{\"message\":{\"at\":\"2099-01-01T00:00:00Z\",\"type\":\"x\",\"l\":[{\"at\":1}]},"
       "\"type\":\"book\",\"at\":\"2026-07-17T12:00:01Z\"}\n"
       "\n"
       "{\"at\":\"2026-07-17T12:00:02Z\",\"type\":\"sc\\u0061n\"}",
       1},
      {"days split at midnight UTC",
       "{\"at\":\"2026-07-17T23:59:59Z\",\"type\":\"scan\"}\n"
       "{\"at\":\"2026-07-18T02:00:00+02:00\",\"type\":\"scan\"}\n"
       "{\"at\":\"2026-07-18T00:00:00Z\",\"type\":\"settle\"}\n"
       "{\"at\":\"2026-07-20T00:00:00Z\",\"type\":\"calibrate\"}\n",
       3},
      {"a recorder's last line cut short after its time and type",
       "{\"at\":\"2026-07-17T12:00:00Z\",\"type\":\"recording\"}\n"
       "{\"at\":\"2026-07-17T12:00:01Z\",\"type\":\"scan\"}\n"
       "{\"at\":\"2026-07-17T12:00:02Z\",\"type\":\"book\",\"message\":{\"a",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    dir.write("timeline.jsonl", c.text);
    auto whole = load_timeline(dir.path());
    ASSERT_TRUE(whole) << whole.error().message;
    auto period = Period::open({dir.path()});
    ASSERT_TRUE(period) << period.error().message;
    EXPECT_EQ(period->places().size(), c.days);
    EXPECT_EQ(period->notes(), whole->notes);
    ASSERT_EQ(period->size(), whole->steps.size());
    for (std::size_t k = 0; k < period->places().size(); ++k) {
      auto stretch = period->stretch(k);
      ASSERT_TRUE(stretch) << stretch.error().message;
      for (std::size_t j = 0; j < (*stretch)->steps.size(); ++j) {
        const std::size_t i = (*stretch)->first + j;
        const Step& step = (*stretch)->steps[j];
        const Step& want = whole->steps[i];
        EXPECT_EQ(period->at(i), want.at) << i;
        EXPECT_EQ(step.at, want.at) << i;
        EXPECT_EQ(step.type, want.type) << i;
        EXPECT_EQ(step.line, want.line) << i;
        EXPECT_EQ(step.recorded, want.recorded) << i;
        EXPECT_EQ(date::floor<date::days>(step.at),
                  date::floor<date::days>((*stretch)->steps[0].at));
      }
    }
  }
}

// Every field is read as the JSON type it must have: a number where a text or a boolean
// belongs, or a number out of range, is refused naming the line and the field (these used to
// end `korrin replay` with a JSON library exception naming neither).
TEST(Timeline, FieldsOfAnotherTypeAreRefusedNamingLineAndField) {
  struct Case {
    const char* name;
    const char* line;
    const char* want;  // the message after "<dir>/timeline.jsonl:2: "
  };
  const Case cases[] = {
      {"none a number", R"({"type":"event","slug":"s","none":1})", "\"none\" is not true or false"},
      {"error a number", R"({"type":"forecast","station":"K","error":1})",
       "\"error\" is not a text"},
      {"error_kind out of any range", R"({"type":"forecast","station":"K","error":"x",
         "error_kind":1e300})",
       "\"error_kind\" is not an integer"},
      {"error_kind a text", R"({"type":"listing","error":"x","error_kind":"2"})",
       "\"error_kind\" is not an integer"},
      {"http_status out of range", R"({"type":"listing","error":"x","http_status":4294967297})",
       "\"http_status\" is not an HTTP status (100 to 999)"},
      {"http_status a fraction", R"({"type":"listing","error":"x","http_status":429.5})",
       "\"http_status\" is not an integer"},
      {"at a number", R"({"at":5,"type":"scan"})", "\"at\" is not a text"},
      {"type an array", R"({"type":["scan"]})", "\"type\" is not a text"},
      {"station a number", R"({"type":"observations","station":7,"file":"a.json"})",
       "\"station\" is not a text"},
      {"file an object", R"({"type":"listing","file":{}})", "\"file\" is not a text"},
      {"sha256 a number", R"({"type":"listing","file":"a.json","sha256":5})",
       "\"sha256\" is not a text"},
      {"for a boolean", R"({"type":"listing","file":"a.json","for":true})",
       "\"for\" is not a text"},
      {"date a number", R"({"type":"forecast","station":"K","file":"a.json","date":20260717})",
       "\"date\" is not a text"},
      {"slug null", R"({"type":"event","slug":null,"none":true})", "\"slug\" is not a text"},
      {"a token a number", R"({"type":"resync","tokens":["t",1]})",
       "a resync line's \"tokens\" holds a non-text"},
      {"fresh a number", R"({"type":"scan","fresh":{"K|2026-07-18|highest":1}})",
       "\"fresh\" entry \"K|2026-07-18|highest\" is not true or false"},
      {"frame a number", R"({"type":"book","frame":1})", "\"frame\" is not a text"},
      {"decode_error a number", R"({"type":"listing","file":"a.json","decode_error":1})",
       "\"decode_error\" is not a text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    dir.write("a.json", "[]");
    json line = json::parse(c.line);
    if (!line.contains("at")) line["at"] = "2026-07-17T12:00:00Z";
    dir.write("timeline.jsonl",
              "{\"at\":\"2026-07-17T12:00:00Z\",\"type\":\"scan\"}\n" + line.dump() + "\n");
    const auto timeline = load_timeline(dir.path());
    ASSERT_FALSE(timeline);
    EXPECT_EQ(timeline.error().message,
              (dir.path() / "timeline.jsonl").string() + ":2: " + std::string(c.want));
    EXPECT_EQ(timeline.error().kind, ErrorKind::InvalidInput);
  }
  // Recorded failures that are well formed: a kind this version does not know reads as one
  // that may pass.
  const auto rate_limited = parse_timeline_line(
      R"({"at":"2026-07-17T12:00:00Z","type":"listing","error":"x","error_kind":3,)"
      R"("http_status":429})");
  ASSERT_TRUE(rate_limited && rate_limited->error) << rate_limited.error().message;
  EXPECT_EQ(rate_limited->error->kind, ErrorKind::RateLimited);
  EXPECT_EQ(rate_limited->error->http_status, 429);
  const auto later = parse_timeline_line(
      R"({"at":"2026-07-17T12:00:00Z","type":"listing","error":"x","error_kind":42})");
  ASSERT_TRUE(later && later->error) << later.error().message;
  EXPECT_EQ(later->error->kind, ErrorKind::Unavailable);
}

TEST(Timeline, DayFolderNamesAreDaysWrittenInDigits) {
  struct Case {
    const char* text;
    std::optional<date::year_month_day> want;
  };
  const Case cases[] = {
      {"2026-12-15", date::year{2026} / 12 / 15},
      {"0001-01-01", date::year{1} / 1 / 1},
      {"2028-02-29", date::year{2028} / 2 / 29},
      {"2026-02-29", std::nullopt},
      {"2026-13-01", std::nullopt},
      {"-001-01-01", std::nullopt},
      {"+026-01-01", std::nullopt},
      {"2026-1-015", std::nullopt},
      {"2026-12-1 ", std::nullopt},
      {"2026-12-15x", std::nullopt},
      {"data", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_day(c.text), c.want);
  }
}

// A period may come from someone else: the files its lines name stay inside its folder.
TEST(Timeline, FilesOutsideThePeriodFolderAreRefused) {
  test_support::TempDir outer;
  const auto dir = outer.path() / "period";
  std::filesystem::create_directories(dir / "sub");
  outer.write("secret.json", "[]");
  outer.write("period/sub/inside.json", "[]");
  std::filesystem::create_symlink(outer.path() / "secret.json", dir / "out-link.json");
  std::filesystem::create_symlink(dir / "sub" / "inside.json", dir / "in-link.json");
  struct Case {
    const char* name;
    std::string file;
    std::string want;  // the message after "<dir>/timeline.jsonl:1: ", or "" when accepted
  };
  const Case cases[] = {
      {"absolute", (outer.path() / "secret.json").string(),
       "file \"" + (outer.path() / "secret.json").string() +
           "\" is an absolute path; a period names its files relative to its folder"},
      {"parent", "../secret.json",
       "file \"../secret.json\" leaves the period's folder (\"..\" is refused)"},
      {"parent inside a path", "sub/../../secret.json",
       "file \"sub/../../secret.json\" leaves the period's folder (\"..\" is refused)"},
      {"link leading outside", "out-link.json",
       "file \"out-link.json\" leads outside the period's folder (through a link)"},
      {"subfolder", "sub/inside.json", ""},
      {"link inside", "in-link.json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json line = {{"at", "2026-07-17T12:00:00Z"}, {"type", "listing"}, {"file", c.file}};
    std::ofstream(dir / "timeline.jsonl") << line.dump() << "\n";
    auto timeline = load_timeline(dir);
    if (c.want.empty()) {
      EXPECT_TRUE(timeline) << timeline.error().message;
      continue;
    }
    ASSERT_FALSE(timeline);
    EXPECT_EQ(timeline.error().message, (dir / "timeline.jsonl").string() + ":1: " + c.want);
  }
}

TEST(ReplaySources, ServeTheLatestDataOfEachKind) {
  test_support::TempDir dir;
  dir.write("a.json", R"([{"slug":"a"}])");
  dir.write("obs.json", R"([{"obsTime":1,"temp":2}])");
  dir.write("fees.json", R"({"m1":{"rate":0.05,"exponent":1,"taker_only":true},
                             "default":{"rate":0.01}})");
  dir.write("bad-fees.json", R"({"m1":{"rate":"high"}})");
  dir.write("obj.json", R"({"error":1})");
  dir.write("timeline.jsonl",
            R"({"at":"2026-07-17T12:00:00Z","type":"listing","file":"a.json"}
{"at":"2026-07-17T12:00:00Z","type":"observations","station":"KTST","file":"obs.json"}
{"at":"2026-07-17T12:00:00Z","type":"fees","file":"fees.json"}
{"at":"2026-07-17T12:00:00Z","type":"fees","file":"bad-fees.json"}
{"at":"2026-07-17T12:00:00Z","type":"listing","file":"obj.json"}
)");
  auto timeline = load_timeline(dir.path());
  ASSERT_TRUE(timeline) << timeline.error().message;
  ReplaySources sources;
  EXPECT_FALSE(sources.listing());
  gamma::BucketMarket m1, m2;
  m1.market_id = "m1";
  m2.market_id = "m2";
  EXPECT_EQ(sources.fees(m1).error().message, "the period has no fee parameters yet");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sources.load(timeline->steps[i]));
  EXPECT_EQ(*sources.listing()->text, R"([{"slug":"a"}])");
  Station ktst{"KTST", "Testville", 0, 0, "UTC", nullptr};
  Station other{"KXXX", "Other", 0, 0, "UTC", nullptr};
  EXPECT_EQ(*sources.observations(ktst)->text, R"([{"obsTime":1,"temp":2}])");
  EXPECT_FALSE(sources.observations(other));
  EXPECT_FALSE(sources.forecast(ktst, {"ecmwf_ifs025"}, date::year{2026} / 7 / 18));
  EXPECT_EQ(*sources.fees(m1), (clob::FeeDetails{0.05, 1, true}));
  EXPECT_EQ(*sources.fees(m2), (clob::FeeDetails{0.01, 1, false}));
  // Unreadable data fails naming the file and leaves what was served before.
  auto bad = sources.load(timeline->steps[3]);
  ASSERT_FALSE(bad);
  EXPECT_NE(
      bad.error().message.find("bad-fees.json: entry m1: fee \"rate\" is not a number: \"high\""),
      std::string::npos)
      << bad.error().message;
  EXPECT_EQ(*sources.fees(m1), (clob::FeeDetails{0.05, 1, true}));
  auto not_array = sources.load(timeline->steps[4]);
  ASSERT_FALSE(not_array);
  EXPECT_NE(not_array.error().message.find("holds a JSON object, not an array"), std::string::npos);
  EXPECT_EQ(*sources.listing()->text, R"([{"slug":"a"}])");
  EXPECT_EQ(sources.top_of_book("y1"), std::nullopt);
}

// The jobs read a period's bodies as they were read at load; an event file that holds no
// listing is refused where it is used, with the message its text gets.
TEST(ReplaySources, ServeTheBodiesAsReadAtLoad) {
  test_support::TempDir dir;
  dir.write("a.json", R"([{"slug":"a"}])");
  dir.write("obs.json", R"([{"obsTime":1,"temp":2}])");
  dir.write("obj.json", R"({"error":1})");
  dir.write("timeline.jsonl",
            R"({"at":"2026-07-17T12:00:00Z","type":"listing","file":"a.json"}
{"at":"2026-07-17T12:00:00Z","type":"observations","station":"KTST","file":"obs.json"}
{"at":"2026-07-17T12:00:00Z","type":"event","slug":"gone","file":"obj.json"}
)");
  auto period = Period::open({dir.path()});
  ASSERT_TRUE(period) << period.error().message;
  ASSERT_EQ(period->places().size(), 1u);
  auto stretch = period->stretch(0);
  ASSERT_TRUE(stretch) << stretch.error().message;
  ReplaySources sources;
  for (std::size_t i = 0; i < (*stretch)->steps.size(); ++i) {
    ASSERT_TRUE((*stretch)->data[i] && *(*stretch)->data[i]);
    sources.apply((*stretch)->steps[i], **(*stretch)->data[i]);
  }
  const auto listing = sources.listing();
  ASSERT_TRUE(listing && listing->events);
  EXPECT_EQ(listing->events->listed, 1u);
  EXPECT_EQ(*listing->text, R"([{"slug":"a"}])");
  Station ktst{"KTST", "Testville", 0, 0, "UTC", nullptr};
  const auto observations = sources.observations(ktst);
  ASSERT_TRUE(observations && observations->json);
  EXPECT_EQ(*observations->json, nlohmann::json::parse(R"([{"obsTime":1,"temp":2}])"));
  const auto event = sources.event_by_slug("gone");
  ASSERT_TRUE(event && *event);
  EXPECT_EQ((*event)->events, nullptr);
  const auto read = body_events(**event, "event gone");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message,
            parse_listing_text(R"({"error":1})", "event gone").error().message);
}

// A body the live jobs could not read (not JSON, or JSON of another shape) is served in a
// recording as it came, so the jobs fail on it as they did live; a period written by hand is
// checked instead, and fees and books, which korrin writes itself, always are.
TEST(ReplaySources, ARecordingsBodiesThatDoNotDecodeAreServedAsTheyCame) {
  struct Case {
    const char* name;
    const char* line;  // the step, naming "body.json"
    const char* body;
    bool recorded;
    const char* error;  // "" when served
  };
  const Case cases[] = {
      {"a page as a listing", R"("type":"listing")", "<html>busy</html>", true, ""},
      {"an object as a listing", R"("type":"listing","for":"maker")", "{}", true, ""},
      {"an array as a forecast", R"("type":"forecast","station":"K")", "[1]", true, ""},
      {"a cut body as observations", R"("type":"observations","station":"K")", "[{\"obsT", true,
       ""},
      {"a page in a period", R"("type":"listing")", "<html>busy</html>", false, "is not JSON"},
      {"an array as a period's forecast", R"("type":"forecast","station":"K")", "[1]", false,
       "holds a JSON array, not a response object"},
      {"a page as recorded fees", R"("type":"fees")", "<html>", true, "is not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    dir.write("body.json", c.body);
    std::string text;
    if (c.recorded)
      text = R"({"at":"2026-07-17T12:00:00Z","type":"recording","version":1})"
             "\n";
    text += std::string(R"({"at":"2026-07-17T12:00:00Z","file":"body.json",)") + c.line + "}\n";
    dir.write("timeline.jsonl", text);
    const auto timeline = load_timeline(dir.path());
    ASSERT_TRUE(timeline) << timeline.error().message;
    const Step& step = timeline->steps.back();
    const auto data = read_step_data(step);
    if (*c.error != '\0') {
      ASSERT_FALSE(data);
      EXPECT_NE(data.error().message.find(c.error), std::string::npos) << data.error().message;
      continue;
    }
    ASSERT_TRUE(data) << data.error().message;
    ASSERT_TRUE(data->text);
    EXPECT_EQ(*data->text, c.body);
    EXPECT_EQ(data->events, nullptr);
    EXPECT_EQ(data->tokens, nullptr) << "a maker's listing that does not decode sets no tokens";
    ReplaySources sources;
    sources.apply(step, *data);
    Station k{"K", "K", 0, 0, "UTC", nullptr};
    const auto body = step.type == StepType::Listing ? sources.listing()
                      : step.type == StepType::Forecast
                          ? sources.forecast(k, {}, date::year{2026} / 7 / 18)
                          : sources.observations(k);
    if (step.scope == "maker") {
      EXPECT_FALSE(body) << "the jobs' listing is not the maker's";
      continue;
    }
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(*body->text, c.body);
    if (step.type == StepType::Listing) {
      // The scan meets the error the live scan met on the same text.
      EXPECT_EQ(body_events(*body, "event listing").error().message,
                parse_listing_text(c.body, "event listing").error().message);
    }
  }
}

// ---- The order-book feed ----

class FeedTest : public store::testing::StoreTest {
 protected:
  // The token "t" of market "m" is listed; signal() lists the tokens of "market" instead.
  FeedTest() : feed(store) { feed.set_assets({{"t", maker::AssetMeta{"m", edge::Side::Yes}}}); }

  // A NO signal of 5 USD on market "market", token "token-no".
  void signal() {
    auto snap = snapshot("ev", "20°C", 0.30, 0.32);
    snap.market_id = "market";
    snap.signal_side = edge::Side::No;
    snap.signal_price = 0.68;
    snap.signal_usd = 5.0;
    ASSERT_TRUE(store.insert_snapshot(snap));
    feed.set_assets({{"token-no", maker::AssetMeta{"market", edge::Side::No}},
                     {"token-yes", maker::AssetMeta{"market", edge::Side::Yes}}});
  }

  Feed feed;
};

TEST_F(FeedTest, MalformedMessagesAreCountedAndSkipped) {
  log::CapturingSink sink;
  const char* messages[] = {
      "not json",
      "[1]",
      R"({"asset_id":"t"})",
      R"({"event_type":"book","asset_id":"t","bids":[{"price":"0.5","size":"1"}]})",
      R"({"event_type":"book","asset_id":"t","bids":[{"price":0.5,"size":"1"}],"asks":[]})",
      R"({"event_type":"book","asset_id":"t","bids":[{"price":"0.5","size":"x"}],"asks":[]})",
      R"({"event_type":"price_change","price_changes":[]})",
      R"({"event_type":"price_change","price_changes":[{"asset_id":"t","price":"0.5","size":"1","side":"bid"}]})",
      R"({"event_type":"last_trade_price","asset_id":"t","price":"0.5","side":"SELL"})",
  };
  for (const char* text : messages) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(feed.apply_text(text));
  }
  EXPECT_EQ(feed.counts().malformed, std::size(messages));
  EXPECT_TRUE(feed.books().empty());  // nothing of a malformed message was applied
  EXPECT_EQ(sink.events().size(), std::size(messages));
  ASSERT_TRUE(feed.apply_text(R"({"event_type":"best_bid_ask","asset_id":"t"})"));
  EXPECT_EQ(feed.counts().ignored, 1u);
  EXPECT_EQ(feed.counts().malformed, std::size(messages));
}

TEST_F(FeedTest, KeepsLevelsByTheirPriceTextAndReplacesWholeBooks) {
  ASSERT_TRUE(feed.apply(json::parse(R"({"event_type":"book","asset_id":"t","market":"m",
      "bids":[{"price":".48","size":"30"},{"price":".49","size":"20"},{"price":".50","size":"15"}],
      "asks":[{"price":".52","size":"25"},{"price":".53","size":60}]})")));
  const auto& book = feed.books().at("t");
  EXPECT_EQ(book.bids, (maker::Levels{{".48", 30}, {".49", 20}, {".50", 15}}));
  EXPECT_EQ(feed.top_of_book("t"), (clob::TopOfBook{{{0.50, 15}}, {{0.52, 25}}}));
  // "0.5" is another level than ".50"; size 0 removes ".50".
  ASSERT_TRUE(feed.apply(json::parse(R"({"event_type":"price_change","market":"m",
      "price_changes":[{"asset_id":"t","price":"0.5","size":"7","side":"BUY"},
                       {"asset_id":"t","price":".50","size":"0","side":"BUY"},
                       {"asset_id":"t","price":".52","size":"0","side":"SELL"}]})")));
  EXPECT_EQ(book.bids, (maker::Levels{{".48", 30}, {".49", 20}, {"0.5", 7}}));
  EXPECT_EQ(feed.top_of_book("t"), (clob::TopOfBook{{{0.5, 7}}, {{0.53, 60}}}));
  // A whole book drops the levels it does not list.
  ASSERT_TRUE(feed.apply(json::parse(
      R"({"event_type":"book","asset_id":"t","bids":[{"price":".49","size":"1"}],"asks":[]})")));
  EXPECT_EQ(book.bids, (maker::Levels{{".49", 1}}));
  EXPECT_TRUE(book.asks.empty());
  EXPECT_EQ(feed.top_of_book("t"), (clob::TopOfBook{{{0.49, 1}}, std::nullopt}));
  EXPECT_EQ(feed.top_of_book("unknown"), std::nullopt);
  EXPECT_EQ(feed.counts().books, 2u);
  EXPECT_EQ(feed.counts().level_changes, 1u);
}

TEST_F(FeedTest, TradesFillTheQuotesPlacedOnBookUpdates) {
  signal();
  // The book arrives: "join" rests at 0.68 behind 12 shares; no ask, so no "improve".
  ASSERT_TRUE(feed.apply(json::parse(R"({"event_type":"book","asset_id":"token-no",
      "bids":[{"price":"0.68","size":"12"}],"asks":[]})")));
  EXPECT_EQ(feed.counts().placed, 1u);
  // A sale above the bid and a buy do nothing; sales at the bid fill behind the queue.
  const char* trades[] = {
      R"({"event_type":"last_trade_price","asset_id":"token-no","price":"0.70","side":"SELL","size":"100"})",
      R"({"event_type":"last_trade_price","asset_id":"token-no","price":"0.68","side":"BUY","size":"100"})",
      R"({"event_type":"last_trade_price","asset_id":"token-no","price":"0.68","side":"SELL","size":"15","timestamp":"1700000000000"})",
      R"({"event_type":"last_trade_price","asset_id":"token-no","price":0.68,"side":"SELL","size":5,"timestamp":1700000000001})",
  };
  for (const char* text : trades) ASSERT_TRUE(feed.apply_text(text));
  EXPECT_EQ(feed.counts().trades, 4u);
  EXPECT_EQ(feed.counts().filled, 1u);
  // 15 + 5 traded at 0.68, 8 beyond the 12 queued: 7.35 shares (5 / 0.68) filled.
  EXPECT_EQ(db.rows("SELECT policy, status, fill_exchange_ts FROM maker_sim_orders"),
            (std::vector<std::vector<std::string>>{{"join", "filled", "1700000000001"}}));
}

TEST_F(FeedTest, ExpiresQuotesOnceAMinuteOfFeedTime) {
  signal();
  ASSERT_TRUE(feed.apply(json::parse(R"({"event_type":"book","asset_id":"token-no",
      "bids":[{"price":"0.68","size":"12"}],"asks":[{"price":"0.71","size":"3"}]})")));
  EXPECT_EQ(feed.counts().placed, 2u);  // "join" at 0.68 and "improve" at 0.69
  clock.advance(std::chrono::minutes(30));
  // The first message after the quotes' end of life expires them before it is applied.
  ASSERT_TRUE(feed.apply_text(
      R"({"event_type":"last_trade_price","asset_id":"token-no","price":"0.60","side":"SELL","size":"100"})"));
  EXPECT_EQ(feed.counts().expired, 2u);
  EXPECT_EQ(feed.counts().filled, 0u);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM maker_sim_orders WHERE status = 'expired'"), 2);
}

// A feed given another's state holds, answers and moves as that one does: every level with
// its price text and size (NaN too), the ticks, the asset set and the expiry clock.
TEST_F(FeedTest, ARestoredStateHoldsAndMovesAsTheFeedItWasSavedFrom) {
  signal();
  const char* before[] = {
      R"({"event_type":"book","asset_id":"token-no","market":"market","timestamp":"1","hash":"h",
          "bids":[{"price":".10","size":"nan"},{"price":".5","size":"3"},{"price":"0.50","size":"4"},
                  {"price":".48","size":"30.125"}],
          "asks":[{"price":".71","size":"3"},{"price":"0.710","size":"9"}],"tick_size":"0.01"})",
      R"({"event_type":"tick_size_change","asset_id":"token-yes","new_tick_size":"0.001"})",
      R"({"event_type":"book","asset_id":"token-yes","bids":[{"price":"0.3","size":"1"}],"asks":[]})",
      R"({"event_type":"price_change","market":"market","price_changes":[
          {"asset_id":"token-no","price":".49","size":"0.1","side":"BUY"}]})",
      R"({"event_type":"book","asset_id":"other","bids":[],"asks":[]})",
  };
  for (const char* text : before) ASSERT_TRUE(feed.apply_text(text)) << text;
  Feed restored(store);
  ASSERT_TRUE(restored.restore_state(feed.state()));
  EXPECT_EQ(restored.state(), feed.state());
  EXPECT_EQ(restored.last_expiry(), feed.last_expiry());
  EXPECT_EQ(restored.ticks(), feed.ticks());
  for (const char* token : {"token-no", "token-yes", "other"}) {
    SCOPED_TRACE(token);
    EXPECT_EQ(restored.listed(token), feed.listed(token));
    EXPECT_EQ(restored.top_of_book(token), feed.top_of_book(token));
    EXPECT_EQ(restored.quote_tick(token), feed.quote_tick(token));
  }
  // From here on both move alike (following only: the ledger is not theirs to compare).
  feed.set_follow_only(true);
  restored.set_follow_only(true);
  const char* after[] = {
      R"({"event_type":"price_change","market":"market","price_changes":[
          {"asset_id":"token-no","price":"0.5","size":"0","side":"BUY"},
          {"asset_id":"token-no","price":"0.500","size":"2","side":"BUY"}]})",
      R"({"event_type":"book","asset_id":"token-yes","bids":[],"asks":[{"price":"0.4","size":"5"}]})",
  };
  clock.advance(std::chrono::minutes(2));
  for (const char* text : after) {
    ASSERT_TRUE(feed.apply_text(text));
    ASSERT_TRUE(restored.apply_text(text));
  }
  EXPECT_EQ(restored.state(), feed.state());
  EXPECT_EQ(restored.top_of_book("token-no"), feed.top_of_book("token-no"));

  // A state that is not one is refused and changes nothing.
  const json good = feed.state();
  const auto broken = [&](const std::function<void(json&)>& change) {
    json state = good;
    change(state);
    return state;
  };
  const json bad[] = {
      json::array(),
      broken([](json& s) { s.erase("assets_given"); }),
      broken([](json& s) { s["last_expiry"] = "soon"; }),
      broken([](json& s) { s["books"]["token-no"]["bids"][".5"] = 3; }),
      broken([](json& s) { s["books"]["token-no"] = json::array(); }),
      broken([](json& s) { s["ticks"]["token-yes"] = "fine"; }),
      broken([](json& s) { s["tokens"]["listed"]["token-no"] = 0.01; }),
      broken([](json& s) { s["tokens"]["yes"] = json::array({1}); }),
  };
  for (const json& state : bad) {
    SCOPED_TRACE(state.dump());
    Feed other(store);
    const json fresh = other.state();
    EXPECT_FALSE(other.restore_state(state));
    EXPECT_EQ(other.state(), fresh);
  }
}

}  // namespace
}  // namespace korrin::driver
