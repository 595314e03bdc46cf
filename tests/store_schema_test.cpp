// The ledger file format, its migration from older files, timestamps and write scopes.

#include <date/date.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "korrin/store.h"
#include "korrin/store/schema.h"
#include "support/store_fixture.h"

namespace korrin::store {
namespace {

using namespace std::chrono_literals;
using testing::describe;
using testing::Format;
using testing::must;
using testing::RawDb;
using testing::StoreTest;
using testing::TempDir;

// The tests check one SQLite ledger from two sides: calls go through the store, and a separate raw
// connection reads back what really reached the file. The expected format is spelled out as data
// first, and a fresh file is held against it word for word. The migration tests then build older
// files by hand, open them as ledgers and compare the outcome with a fresh file. Time comes from a
// manual clock installed before a store is opened, because opening stamps the start markers with
// it. The later tests cover timestamp text, nested write scopes, row counts, copies and two stores
// sharing one file.
constexpr const char* kOpenPaperOrders =
    "SELECT COUNT(*) FROM paper_orders WHERE event_slug = 'ev' AND status = 'open'";

// Opening a new ledger writes each of these keys into bot_meta. The fresh-file test looks up every
// key and also requires exactly nine rows there, so a marker added to the store has to be added
// here and to that count.
const char* const kMarkers[] = {
    "shadow_no_08_20_start", "allocation_v2_start",   "fee_accounting_v1_start",
    "shadow_b_start",        "prob_score_v1_start",   "shadow_c_start",
    "shadow_c4_start",       "model_family_v1_start", "maker_fill_v2_start",
};

// The file format as the other programs reading these files know it, table by table.
const std::pair<const char*, const char*> kFreshTables[] = {
    {"forecast_batches",
     "id INTEGER PRIMARY KEY, ts TEXT NOT NULL, station TEXT NOT NULL, target_date TEXT NOT "
     "NULL, kind TEXT NOT NULL"},
    {"forecasts",
     "id INTEGER PRIMARY KEY, ts TEXT NOT NULL, station TEXT NOT NULL, target_date TEXT NOT "
     "NULL, kind TEXT NOT NULL, model TEXT NOT NULL, members_json TEXT NOT NULL, "
     "forecast_batch_id INTEGER REFERENCES forecast_batches(id)"},
    {"snapshots",
     "id INTEGER PRIMARY KEY, ts TEXT NOT NULL, event_slug TEXT NOT NULL, city TEXT NOT NULL, "
     "kind TEXT NOT NULL, target_date TEXT NOT NULL, bucket TEXT NOT NULL, best_bid REAL, "
     "best_ask REAL, best_bid_size REAL, best_ask_size REAL, reference_bid REAL, reference_ask "
     "REAL, model_prob REAL NOT NULL, model_prob_family REAL, model_prob_family_corr REAL, "
     "forecast_batch_id INTEGER REFERENCES forecast_batches(id), edge REAL, quote_source TEXT NOT "
     "NULL DEFAULT 'gamma', model_prob_corr REAL, market_id TEXT, signal_side TEXT, signal_price "
     "REAL, signal_usd REAL"},
    {"paper_orders",
     "id INTEGER PRIMARY KEY, ts TEXT NOT NULL, event_slug TEXT NOT NULL, market_id TEXT NOT "
     "NULL, city TEXT NOT NULL, kind TEXT NOT NULL, target_date TEXT NOT NULL, bucket TEXT NOT "
     "NULL, side TEXT NOT NULL, price REAL NOT NULL, shares REAL NOT NULL, usd REAL NOT NULL, "
     "model_prob REAL NOT NULL, edge REAL NOT NULL, status TEXT NOT NULL DEFAULT 'open', pnl "
     "REAL, model_prob_corr REAL, model_prob_family REAL, model_prob_family_corr REAL, "
     "forecast_batch_id INTEGER REFERENCES forecast_batches(id), market_prob REAL, net_edge "
     "REAL, fee_rate REAL, fee_exponent INTEGER, entry_fee REAL NOT NULL DEFAULT 0, exit_fee REAL "
     "NOT NULL DEFAULT 0, exit_price REAL, UNIQUE(market_id, side)"},
    {"shadow_orders",
     "id INTEGER PRIMARY KEY, policy TEXT NOT NULL, ts TEXT NOT NULL, event_slug TEXT NOT NULL, "
     "market_id TEXT NOT NULL, city TEXT NOT NULL, kind TEXT NOT NULL, target_date TEXT NOT "
     "NULL, bucket TEXT NOT NULL, side TEXT NOT NULL, price REAL NOT NULL, shares REAL NOT NULL, "
     "usd REAL NOT NULL, model_prob REAL NOT NULL, model_prob_corr REAL, market_prob REAL, edge "
     "REAL NOT NULL, net_edge REAL NOT NULL, fee_rate REAL NOT NULL, fee_exponent INTEGER NOT "
     "NULL, entry_fee REAL NOT NULL, exit_fee REAL NOT NULL DEFAULT 0, signal_value REAL, "
     "exit_price REAL, exit_reason TEXT, closed_ts TEXT, status TEXT NOT NULL DEFAULT 'open', "
     "pnl REAL, UNIQUE(policy, event_slug)"},
    {"experiment_orders",
     "id INTEGER PRIMARY KEY, experiment TEXT NOT NULL, cycle_no INTEGER NOT NULL, ts TEXT NOT "
     "NULL, event_slug TEXT NOT NULL, market_id TEXT NOT NULL, city TEXT NOT NULL, kind TEXT NOT "
     "NULL, target_date TEXT NOT NULL, bucket TEXT NOT NULL, side TEXT NOT NULL, price REAL NOT "
     "NULL, shares REAL NOT NULL, usd REAL NOT NULL, model_prob REAL NOT NULL, model_prob_corr "
     "REAL, market_prob REAL, edge REAL NOT NULL, net_edge REAL NOT NULL, fee_rate REAL NOT "
     "NULL, fee_exponent INTEGER NOT NULL, entry_fee REAL NOT NULL, exit_fee REAL NOT NULL "
     "DEFAULT 0, signal_value REAL, exit_price REAL, exit_reason TEXT, closed_ts TEXT, status "
     "TEXT NOT NULL DEFAULT 'open', pnl REAL, UNIQUE(experiment, event_slug, cycle_no)"},
    {"experiment_rearms",
     "experiment TEXT NOT NULL, event_slug TEXT NOT NULL, neutral_since TEXT, armed INTEGER NOT "
     "NULL DEFAULT 0, updated_ts TEXT NOT NULL, PRIMARY KEY (experiment, event_slug)"},
    {"settlements",
     "id INTEGER PRIMARY KEY, event_slug TEXT NOT NULL, city TEXT NOT NULL, kind TEXT NOT NULL, "
     "target_date TEXT NOT NULL, winning_bucket TEXT NOT NULL, settled_ts TEXT NOT NULL, "
     "UNIQUE(event_slug)"},
    {"station_bias",
     "station TEXT NOT NULL, kind TEXT NOT NULL, bias REAL NOT NULL, mae REAL NOT NULL, n "
     "INTEGER NOT NULL, updated_ts TEXT NOT NULL, PRIMARY KEY (station, kind)"},
    {"calibration_observations",
     "station TEXT NOT NULL, kind TEXT NOT NULL, lead_days INTEGER NOT NULL, target_date TEXT "
     "NOT NULL, forecast REAL NOT NULL, model_spread REAL NOT NULL, actual REAL NOT NULL, error "
     "REAL NOT NULL, verified_ts TEXT NOT NULL, PRIMARY KEY (station, kind, lead_days, "
     "target_date)"},
    {"station_lead_bias",
     "station TEXT NOT NULL, kind TEXT NOT NULL, lead_days INTEGER NOT NULL, bias REAL NOT NULL, "
     "raw_mae REAL NOT NULL, validation_raw_mae REAL, corrected_mae REAL, residual_sd REAL NOT "
     "NULL, n INTEGER NOT NULL, validation_n INTEGER NOT NULL, updated_ts TEXT NOT NULL, PRIMARY "
     "KEY (station, kind, lead_days)"},
    {"maker_sim_orders",
     "id INTEGER PRIMARY KEY, source_snapshot_id INTEGER NOT NULL, created_ts TEXT NOT NULL, "
     "expires_ts TEXT NOT NULL, event_slug TEXT NOT NULL, market_id TEXT NOT NULL, token_id TEXT "
     "NOT NULL, side TEXT NOT NULL, price REAL NOT NULL, shares REAL NOT NULL, queue_ahead REAL "
     "NOT NULL, traded_at_or_through REAL NOT NULL DEFAULT 0, status TEXT NOT NULL DEFAULT "
     "'open', filled_ts TEXT, fill_exchange_ts TEXT, policy TEXT NOT NULL DEFAULT 'join', "
     "filled_shares REAL NOT NULL DEFAULT 0, tick REAL"},
    {"paper_cycles",
     "id INTEGER PRIMARY KEY, ts TEXT NOT NULL, candidate_count INTEGER NOT NULL, "
     "priority_candidate_count INTEGER NOT NULL, event_cap_skipped INTEGER NOT NULL, "
     "fee_lookup_failed INTEGER NOT NULL, fee_gate_skipped INTEGER NOT NULL, "
     "exposure_cap_skipped INTEGER NOT NULL, duplicate_skipped INTEGER NOT NULL, new_orders "
     "INTEGER NOT NULL"},
    {"bot_meta", "key TEXT PRIMARY KEY, value TEXT NOT NULL"},
    {"source_health",
     "source TEXT PRIMARY KEY, last_success_ts TEXT, last_failure_ts TEXT, last_failure_reason "
     "TEXT NOT NULL DEFAULT ''"},
};

// Compared as a whole vector, so the order counts: entries are sorted by index name, and a new
// index must go in its sorted place. A trailing UNIQUE marks the one unique index, which allows a
// snapshot one maker order per policy.
const std::vector<std::string> kIndexes = {
    "idx_experiment_orders_status ON experiment_orders(experiment, status, event_slug)",
    "idx_forecast_batches_lookup ON forecast_batches(station, target_date, kind, ts DESC)",
    "idx_forecasts_batch ON forecasts(forecast_batch_id)",
    "idx_maker_sim_snapshot_policy ON maker_sim_orders(source_snapshot_id, policy) UNIQUE",
    "idx_maker_sim_status ON maker_sim_orders(status, expires_ts)",
    "idx_maker_sim_status_slug ON maker_sim_orders(status, event_slug)",
    "idx_shadow_orders_status ON shadow_orders(status, event_slug)",
    "idx_snapshots_latest_quote ON snapshots(event_slug, bucket, id DESC)",
    "idx_snapshots_maker ON snapshots(ts, market_id, signal_side)",
};

// Tables as an older version left them: snapshots, paper_orders, shadow_orders and forecasts
// without their later columns, maker_sim_orders without policy and with a UNIQUE snapshot id,
// one start marker already written.
constexpr const char* kOlderFile = R"sql(
CREATE TABLE snapshots (id INTEGER PRIMARY KEY, ts TEXT NOT NULL, event_slug TEXT NOT NULL,
  city TEXT NOT NULL, kind TEXT NOT NULL, target_date TEXT NOT NULL, bucket TEXT NOT NULL,
  best_bid REAL, best_ask REAL, model_prob REAL NOT NULL, edge REAL);
INSERT INTO snapshots (ts, event_slug, city, kind, target_date, bucket, best_bid, best_ask,
  model_prob, edge) VALUES ('2025-01-01T00:00:00+00:00', 'ev', 'Test', 'highest', '2025-01-02',
  '20°C', 0.4, 0.44, 0.2, 0.1);
CREATE TABLE paper_orders (id INTEGER PRIMARY KEY, ts TEXT NOT NULL, event_slug TEXT NOT NULL,
  market_id TEXT NOT NULL, city TEXT NOT NULL, kind TEXT NOT NULL, target_date TEXT NOT NULL,
  bucket TEXT NOT NULL, side TEXT NOT NULL, price REAL NOT NULL, shares REAL NOT NULL,
  usd REAL NOT NULL, model_prob REAL NOT NULL, edge REAL NOT NULL,
  status TEXT NOT NULL DEFAULT 'open', pnl REAL, UNIQUE(market_id, side));
INSERT INTO paper_orders (ts, event_slug, market_id, city, kind, target_date, bucket, side,
  price, shares, usd, model_prob, edge) VALUES ('2025-01-01T00:00:00+00:00', 'ev', 'm1', 'Test',
  'highest', '2025-01-02', '20°C', 'NO', 0.5, 20, 10, 0.5, 0.15);
CREATE TABLE shadow_orders (id INTEGER PRIMARY KEY, policy TEXT NOT NULL, ts TEXT NOT NULL,
  event_slug TEXT NOT NULL, market_id TEXT NOT NULL, city TEXT NOT NULL, kind TEXT NOT NULL,
  target_date TEXT NOT NULL, bucket TEXT NOT NULL, side TEXT NOT NULL, price REAL NOT NULL,
  shares REAL NOT NULL, usd REAL NOT NULL, model_prob REAL NOT NULL, model_prob_corr REAL,
  market_prob REAL, edge REAL NOT NULL, net_edge REAL NOT NULL, fee_rate REAL NOT NULL,
  fee_exponent INTEGER NOT NULL, entry_fee REAL NOT NULL, exit_fee REAL NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'open', pnl REAL, UNIQUE(policy, event_slug));
CREATE TABLE forecasts (id INTEGER PRIMARY KEY, ts TEXT NOT NULL, station TEXT NOT NULL,
  target_date TEXT NOT NULL, kind TEXT NOT NULL, model TEXT NOT NULL,
  members_json TEXT NOT NULL);
CREATE TABLE maker_sim_orders (id INTEGER PRIMARY KEY,
  source_snapshot_id INTEGER NOT NULL UNIQUE, created_ts TEXT NOT NULL,
  expires_ts TEXT NOT NULL, event_slug TEXT NOT NULL, market_id TEXT NOT NULL,
  token_id TEXT NOT NULL, side TEXT NOT NULL, price REAL NOT NULL, shares REAL NOT NULL,
  queue_ahead REAL NOT NULL, traded_at_or_through REAL NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'open', filled_ts TEXT, fill_exchange_ts TEXT);
CREATE INDEX idx_maker_sim_status ON maker_sim_orders(status, expires_ts);
INSERT INTO maker_sim_orders (id, source_snapshot_id, created_ts, expires_ts, event_slug,
  market_id, token_id, side, price, shares, queue_ahead, status) VALUES (5, 7, 't0', 't1', 'ev',
  'market', 'token-no', 'NO', 0.62, 40.0, 15.0, 'filled');
CREATE TABLE bot_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO bot_meta VALUES ('shadow_no_08_20_start', '2025-01-01T00:00:00+00:00');
)sql";

// Reads the schema table with its SQL text, in rowid order. Comparing two results therefore
// catches more than a changed column: an object that is dropped and created again can show up as a
// moved row even when its SQL is the same.
std::vector<std::vector<std::string>> master(RawDb& db) {
  return db.rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY rowid");
}

// Adds nothing to StoreTest and only gives these tests their own suite name. Tests that must
// prepare a file before the first open use plain TEST with their own TempDir, since the fixture's
// store is already open when a test body starts.
class SchemaTest : public StoreTest {};

// Tables are read in rowid order, which in a new file is the order of creation, so the test fixes
// that order along with each declaration.
TEST_F(SchemaTest, FreshFileHasTheCompleteFormatAndMarkers) {
  std::vector<std::string> tables;
  for (const auto& row :
       db.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid")) {
    tables.push_back(row[0]);
  }
  // An ASSERT rather than an EXPECT: the loop below indexes kFreshTables by position and would run
  // past its end if the file held more tables than the list.
  ASSERT_EQ(tables.size(), std::size(kFreshTables));
  for (std::size_t i = 0; i < tables.size(); ++i) {
    SCOPED_TRACE(kFreshTables[i].first);
    EXPECT_EQ(tables[i], kFreshTables[i].first);
    EXPECT_EQ(testing::declaration(db, tables[i]), kFreshTables[i].second);
  }
  EXPECT_EQ(testing::named_indexes(db), kIndexes);
  // The journal mode is stored in the file, so the raw connection sees what the store set.
  // Write-ahead logging is also what lets one connection read while another holds an open write
  // transaction, which the write scope tests depend on.
  EXPECT_EQ(db.text("PRAGMA journal_mode"), "wal");
  for (const char* key : kMarkers) {
    SCOPED_TRACE(key);
    // Markers carry the clock's time at the moment of opening, written with the offset +00:00 and,
    // for a whole second, without a fraction.
    EXPECT_EQ(must(store.start_marker(key)), "2026-07-01T12:00:00+00:00");
  }
  // Nine rows after nine lookups: opening wrote no key beyond those listed, and asking for a
  // marker added none.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM bot_meta"), 9);
}

// A plain in-memory database belongs to the connection that opened it, so no raw connection can
// look inside. Everything is checked through the store itself: a marker, a column and an order
// written and read back.
TEST(SchemaMemory, InMemoryStoreWorks) {
  clock::ManualClock clock(StoreTest::kStart);
  // Has to be in place before the open below, which takes the marker time from the current clock.
  clock::ScopedClock scoped(clock);
  Store store = must(Store::open(":memory:"));
  EXPECT_EQ(must(store.start_marker("maker_fill_v2_start")), "2026-07-01T12:00:00+00:00");
  EXPECT_TRUE(must(store.has_column("paper_orders", "exit_price")));
  must(store.insert_order(StoreTest::order("ev", "m1", edge::Side::No)));
  EXPECT_EQ(must(store.open_orders_for_event("ev")).size(), 1u);
}

// Opening runs the schema steps again on a file that is already current, so those steps must find
// nothing left to do. Two rounds also check that the first reopening left no work for the second.
TEST_F(SchemaTest, ReopeningChangesNothing) {
  const auto before = master(db);
  const auto markers = db.rows("SELECT key, value FROM bot_meta ORDER BY key");
  for (int i = 0; i < 2; ++i) {
    // Without this step a marker written again would get the same text and the comparison would
    // miss it. After the first round the clock reads 2026-07-02T18:00:00, while the stored markers
    // must still say 2026-07-01T12:00:00.
    clock.advance(std::chrono::hours(30));
    Store again = must(Store::open(path));
    EXPECT_EQ(master(db), before);
    EXPECT_EQ(db.rows("SELECT key, value FROM bot_meta ORDER BY key"), markers);
  }
}

// The target is the description of a file created fresh in the same test, not the tables listed
// above, so the claim is that both ways of reaching the current format end in the same place.
TEST(SchemaMigration, OlderFileConvergesToTheCurrentFormat) {
  TempDir dir;
  clock::ManualClock clock(StoreTest::kStart);
  clock::ScopedClock scoped(clock);
  Format fresh;
  {
    // The returned store is not kept, so it closes at the end of this statement and leaves a
    // finished file for the raw connection to describe.
    must(Store::open(dir.file("fresh.db")));
    RawDb db(dir.file("fresh.db"));
    fresh = describe(db);
  }
  // Guards the comparison further down: two empty descriptions would be equal too. The counts
  // match the fifteen entries of kFreshTables and the nine of kIndexes.
  ASSERT_EQ(fresh.tables.size(), 15u);
  ASSERT_EQ(fresh.indexes.size(), 9u);
  const std::string path = dir.file("old.db");
  RawDb db(path);
  // The old tables and rows are in the file before any store sees it. The raw connection stays
  // open through the migration and afterwards reads the result.
  db.exec(kOlderFile);

  Store store = must(Store::open(path));
  EXPECT_EQ(describe(db), fresh);

  // Existing rows take the defaults of the added columns.
  EXPECT_EQ(db.rows("SELECT entry_fee, exit_fee, exit_price, fee_rate FROM paper_orders"),
            (std::vector<std::vector<std::string>>{{"0.0", "0.0", "NULL", "NULL"}}));
  // SQLite adds a NOT NULL column to a table only when it has a default that is not null, and rows
  // already there read as that default. The old snapshot never named a quote source and now
  // reports 'gamma'.
  EXPECT_EQ(db.text("SELECT quote_source FROM snapshots"), "gamma");
  // The rebuilt maker table keeps the row and its id (no tick: placed before ticks were kept);
  // the old UNIQUE snapshot id is gone.
  EXPECT_EQ(db.rows("SELECT id, source_snapshot_id, policy, status, price, shares, "
                    "queue_ahead, filled_shares, tick FROM maker_sim_orders"),
            (std::vector<std::vector<std::string>>{
                {"5", "7", "join", "filled", "0.62", "40.0", "15.0", "0.0", "NULL"}}));
  // A second order for snapshot 7. The old table would refuse it, as source_snapshot_id alone was
  // UNIQUE there; now the pair with policy has to be unique, and (7, 'join') and (7, 'improve')
  // differ.
  db.exec(
      "INSERT INTO maker_sim_orders (source_snapshot_id, created_ts, expires_ts, event_slug, "
      "market_id, token_id, side, price, shares, queue_ahead, policy) VALUES (7, 't2', 't3', "
      "'ev', 'market', 'token-no', 'NO', 0.63, 9.8, 0, 'improve')");
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM maker_sim_orders"), 2);
  // A marker written by the older version keeps its value; the others are new.
  EXPECT_EQ(must(store.start_marker("shadow_no_08_20_start")), "2025-01-01T00:00:00+00:00");
  // This key was missing from the old file, so the migrating open wrote it with the test clock's
  // time, while the older marker above kept its 2025 value.
  EXPECT_EQ(must(store.start_marker("shadow_c4_start")), "2026-07-01T12:00:00+00:00");

  // Once converged, further opens change nothing.
  const auto before = master(db);
  const auto markers = db.rows("SELECT key, value FROM bot_meta ORDER BY key");
  // One hour on, a marker stamped again would read 13:00:00 and differ from the rows saved above.
  clock.advance(std::chrono::hours(1));
  must(Store::open(path));
  EXPECT_EQ(master(db), before);
  EXPECT_EQ(db.rows("SELECT key, value FROM bot_meta ORDER BY key"), markers);
}

// The rebuild copies rows into maker_sim_orders_v2 and must either finish or leave no trace. The
// test makes the copy fail on one row, checks that the old table is intact, repairs the row and
// opens again.
TEST(SchemaMigration, FailedMakerRebuildKeepsTheOldTableAndResumesLater) {
  TempDir dir;
  const std::string path = dir.file("old.db");
  RawDb db(path);
  // An older maker table that let token_id be NULL: its row cannot enter the new table.
  db.exec(
      "CREATE TABLE maker_sim_orders (id INTEGER PRIMARY KEY, source_snapshot_id INTEGER NOT "
      "NULL UNIQUE, created_ts TEXT NOT NULL, expires_ts TEXT NOT NULL, event_slug TEXT NOT "
      "NULL, market_id TEXT NOT NULL, token_id TEXT, side TEXT NOT NULL, price REAL NOT NULL, "
      "shares REAL NOT NULL, queue_ahead REAL NOT NULL, traded_at_or_through REAL NOT NULL "
      "DEFAULT 0, status TEXT NOT NULL DEFAULT 'open', filled_ts TEXT, fill_exchange_ts TEXT);"
      "INSERT INTO maker_sim_orders (source_snapshot_id, created_ts, expires_ts, event_slug, "
      "market_id, side, price, shares, queue_ahead) VALUES (7, 't0', 't1', 'ev', 'market', "
      "'NO', 0.62, 40, 15);");

  auto failed = Store::open(path);
  // Stops the test here if the open succeeded, because a result that holds a value has no error to
  // read in the next check.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            (Error::sqlite(SQLITE_CONSTRAINT,
                           "NOT NULL constraint failed: maker_sim_orders_v2.token_id")));
  // The pattern would also match a leftover maker_sim_orders_v2, so a single name in the result
  // shows that the half-built table was rolled back with the copy.
  const auto tables = db.rows("SELECT name FROM sqlite_master WHERE name LIKE 'maker_sim%'");
  EXPECT_EQ(tables, (std::vector<std::vector<std::string>>{{"maker_sim_orders"}}));
  // No policy column means that the surviving table is the old one, not an empty new one that took
  // over its name. The row count after it shows that the data stayed as well.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM pragma_table_info('maker_sim_orders') "
                       "WHERE name = 'policy'"),
            0);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM maker_sim_orders"), 1);
  // The steps before the rebuild stay done.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM pragma_table_info('snapshots') "
                       "WHERE name = 'signal_usd'"),
            1);

  // Gives the row the value the new table insists on. The next open then completes the rebuild,
  // and the row takes the default policy 'join'.
  db.exec("UPDATE maker_sim_orders SET token_id = 'token-no'");
  must(Store::open(path));
  EXPECT_EQ(db.rows("SELECT policy, token_id FROM maker_sim_orders"),
            (std::vector<std::vector<std::string>>{{"join", "token-no"}}));
}

// SQLite creates a missing database file but not a missing directory, so the open fails. The
// caller gets SQLite's code and message in the result.
TEST(SchemaOpen, UnopenableFileReportsSqliteError) {
  auto store = Store::open("/nonexistent-korrin-dir/ledger.db");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(), (Error::sqlite(SQLITE_CANTOPEN, "unable to open database file")));
}

TEST(SchemaColumns, HasColumnAndEnsureColumn) {
  TempDir dir;
  auto conn = detail::Connection::open(dir.file("c.db"));
  ASSERT_TRUE(conn);
  // Two steps: the first star takes the value out of the result, the second follows the pointer it
  // holds. Hence the ASSERT before it.
  detail::Connection& c = **conn;
  ASSERT_TRUE(c.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, policy TEXT)"));

  // The result is compared with a plain bool, so a failed lookup would equal neither true nor
  // false and would fail the check.
  EXPECT_EQ(detail::has_column(c, "t", "policy"), true);
  // The lookup compares names exactly, although SQLite itself treats column names without regard
  // to case. The last case of this test relies on that difference.
  EXPECT_EQ(detail::has_column(c, "t", "Policy"), false);
  // A table that does not exist counts as lacking the column and is not an error.
  EXPECT_EQ(detail::has_column(c, "missing", "policy"), false);

  // Present: the statement is not even run.
  EXPECT_TRUE(detail::ensure_column(c, "t", "policy", "NOT SQL AT ALL"));
  // Added by another connection between the check and the ALTER: the ALTER's failure is
  // forgiven because the column is there afterwards.
  EXPECT_TRUE(detail::ensure_column(c, "t", "added",
                                    "ALTER TABLE t ADD COLUMN added REAL; SELECT * FROM nowhere"));
  // The script above plays out that race on one connection: its first statement adds the column
  // and its second fails because nowhere does not exist. The call saw an error, looked again,
  // found the column and reported success.
  EXPECT_EQ(detail::has_column(c, "t", "added"), true);
  // Still absent after a failing ALTER: SQLite's own error.
  EXPECT_EQ(detail::ensure_column(c, "t", "Policy", "ALTER TABLE t ADD COLUMN Policy TEXT"),
            tl::unexpected(Error::sqlite(SQLITE_ERROR, "duplicate column name: Policy")));
}

// Fractions are written in groups of three digits, as few groups as hold the value exactly: 250ms
// gives .250 and not .25, 1us gives .000001, and a whole second gives no fraction at all.
TEST(Timestamps, NowUsesTheShortestExactFraction) {
  const auto base = clock::WallTime(date::sys_days(date::year{2026} / 12 / 14)) + 10h + 12min + 21s;
  struct Case {
    // Added to the base time of 10:12:21 to set the clock for the case.
    std::chrono::nanoseconds fraction;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "2026-12-14T10:12:21+00:00"},
      {250ms, "2026-12-14T10:12:21.250+00:00"},
      {1ms, "2026-12-14T10:12:21.001+00:00"},
      {123456us, "2026-12-14T10:12:21.123456+00:00"},
      {1us, "2026-12-14T10:12:21.000001+00:00"},
      {123456789ns, "2026-12-14T10:12:21.123456789+00:00"},
      {1ns, "2026-12-14T10:12:21.000000001+00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Built anew for each case. The scope object is declared after the clock and so is destroyed
    // before it, which means the installed clock never outlives its owner.
    clock::ManualClock clock(base + c.fraction);
    clock::ScopedClock scoped(clock);
    EXPECT_EQ(Store::now(), c.want);
    // The round trip: parsing the text gives back the exact nanosecond it was made from, so no
    // width of fraction loses precision.
    EXPECT_EQ(parse_timestamp(c.want), base + c.fraction);
  }
  // Before the epoch the calendar still reads forward.
  EXPECT_EQ(format_timestamp(clock::WallTime(-1ns)), "1969-12-31T23:59:59.999999999+00:00");
}

// Accepted texts need a full date, a T, a full time and an offset. The offset is subtracted to
// reach UTC: 05:12:21-05:00 and 11:42:21+01:30 both come to 10:12:21. A lower-case z is taken as
// well, while a space for the T, an offset without its colon or a trailing space is refused.
TEST(Timestamps, ParseAcceptsRfc3339AndRejectsTheRest) {
  const auto base = clock::WallTime(date::sys_days(date::year{2026} / 12 / 14)) + 10h + 12min + 21s;
  struct Case {
    const char* text;
    // An empty optional means that the text must be refused; otherwise the exact time it stands
    // for.
    std::optional<clock::WallTime> want;
  };
  // The order of the rows matters in one place: the valid text that follows a run of refused ones
  // checks that a refusal leaves nothing behind that spoils the next parse. Sorting the table
  // would lose that. The two last rows are well-formed dates, but a 64-bit count of nanoseconds
  // around 1970 reaches only from about 1677 to 2262.
  const Case cases[] = {
      {"2026-12-14T10:12:21Z", base},
      {"2026-12-14T10:12:21.5z", base + 500ms},
      {"2026-12-14T05:12:21-05:00", base},
      {"2026-12-14T11:42:21.000000001+01:30", base + 1ns},
      {"2026-12-14T10:12:21.1234567891234+00:00", base + 123456789ns},  // finer digits dropped
      {"", std::nullopt},
      {"2026-12-14", std::nullopt},
      {"2026-12-14T10:12:21", std::nullopt},
      {"2026-12-14 10:12:21+00:00", std::nullopt},
      {"2026-13-14T10:12:21+00:00", std::nullopt},
      {"2026-12-14T10:12:21.+00:00", std::nullopt},
      {"2026-12-14T10:12:21+24:00", std::nullopt},
      {"2026-12-14T10:12:21+0000", std::nullopt},
      {"2026-12-14T10:12:21+00:00 ", std::nullopt},
      // Only exact digits reach the date library, whose seconds reader took "+0" unset.
      {"2026-12-14T10:12:+0+00:00", std::nullopt},
      {"2026-12-14T10:12:-0+00:00", std::nullopt},
      {"2026-12-14T10:12:;0+00:00", std::nullopt},
      {"2026-12-14T10:12:2Z", std::nullopt},
      {"2026-12-14T10:12:Z", std::nullopt},
      {"+026-12-14T10:12:21Z", std::nullopt},
      {"2026-12-1 T10:12:21Z", std::nullopt},
      {"2026-12-14T10:12:21Z", base},  // read after a refused text, from the cached head
      {"2026-12-14T10:12:60Z", std::nullopt},
      {"0001-01-01T00:00:00+00:00", std::nullopt},  // outside the range of WallTime
      {"9999-12-31T23:59:59+00:00", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_timestamp(c.text), c.want);
  }
}

// A scope that is destroyed without a commit undoes its writes. The raw connection sees only
// committed data, so its counts tell at each point what has become permanent.
TEST_F(SchemaTest, WriteScopeCommitsOrRollsBack) {
  {
    auto tx = must(store.begin());
    must(store.insert_order(order("ev", "m1", edge::Side::No)));
    // Another connection does not see the uncommitted order.
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM paper_orders"), 0);
  }
  // The closing brace above ended the scope without a commit, so the order is gone for good.
  EXPECT_EQ(db.integer(kOpenPaperOrders), 0);
  {
    auto tx = must(store.begin());
    // The same market and side as the order that was rolled back. Had that row survived, this one
    // would clash with UNIQUE(market_id, side).
    must(store.insert_order(order("ev", "m1", edge::Side::No)));
    must(store.insert_snapshot(snapshot("ev", "20°C", 0.3, 0.32)));
    must(tx.commit());
  }
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM paper_orders"), 1);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM snapshots"), 1);
  // A scope inside a scope: dropped, it undoes only its own writes; committed, its writes
  // wait for the enclosing scope's commit.
  {
    // The snapshot written next comes before both inner scopes. It must outlast the dropped one,
    // which shows that an inner rollback goes back to its own start and no further.
    auto outer = must(store.begin());
    must(store.insert_snapshot(snapshot("ev", "21°C", 0.3, 0.32)));
    {
      // Leaves its block without a commit, so order m2 is undone while the outer scope stays
      // usable.
      auto dropped = must(store.begin());
      must(store.insert_order(order("ev", "m2", edge::Side::No)));
    }
    {
      auto kept = must(store.begin());
      must(store.insert_order(order("ev", "m3", edge::Side::No)));
      // Succeeds but makes nothing permanent yet: the count below is still 1, the m1 order
      // committed earlier.
      must(kept.commit());
    }
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM paper_orders"), 1);
    must(outer.commit());
  }
  // m1 comes from the first committed scope and m3 from the kept inner one; m2 is missing because
  // its scope was dropped. The snapshot count of 2 likewise adds the outer scope's 21°C to the
  // earlier 20°C.
  EXPECT_EQ(db.rows("SELECT market_id FROM paper_orders ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"m1"}, {"m3"}}));
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM snapshots"), 2);
}

// Opening already puts nine markers into bot_meta, yet each table must start at 0 here: the counts
// leave out what opening wrote, so they show only the work done since.
TEST_F(SchemaTest, TableRowsCountWhatWasWrittenBeyondOpening) {
  const auto rows_of = [&] {
    std::map<std::string, std::uint64_t> out;
    // Keyed by table name, so the comparisons do not depend on the order in which the store lists
    // its tables.
    for (const TableRows& t : must(store.table_rows())) out[t.table] = t.rows;
    return out;
  };
  const auto opened = rows_of();
  EXPECT_EQ(opened.size(), std::size(kFreshTables));
  for (const auto& [table, rows] : opened) {
    SCOPED_TRACE(table);
    EXPECT_EQ(rows, 0u);
  }
  must(store.insert_order(order("ev", "m1", edge::Side::No)));
  must(store.insert_order(order("ev", "m2", edge::Side::No)));
  must(store.set_meta("replay_step", "1"));
  // Replaces the value under the same key, so two writes leave one row and bot_meta is expected to
  // grow by 1, not 2.
  must(store.set_meta("replay_step", "2"));
  EXPECT_EQ(must(store.meta("replay_step")), "2");
  // A key that was never set gives an empty value and not an error.
  EXPECT_EQ(must(store.meta("absent")), std::nullopt);
  auto want = opened;
  want["paper_orders"] = 2;
  want["bot_meta"] = 1;
  EXPECT_EQ(rows_of(), want);
  // A file lacking tables (read without migrating) holds nothing in them.
  const std::string foreign = dir.file("foreign.db");
  // A temporary connection that closes at the end of the statement, leaving a file with a single
  // table of a single column.
  RawDb(foreign).exec("CREATE TABLE paper_orders (id INTEGER PRIMARY KEY)");
  // Opening read-only creates no tables, so the other tables are still absent when the rows are
  // counted. They must come back as 0 and not as a failed query.
  Store read = must(Store::open_read_only(foreign));
  for (const TableRows& t : must(read.table_rows())) EXPECT_EQ(t.rows, 0u) << t.table;
}

// A copy holds what was committed, opens as a ledger, and is never written over an existing
// file or from inside a write scope (which would copy a state that may yet roll back).
TEST_F(SchemaTest, CopyToWritesTheCommittedLedgerIntoANewFile) {
  must(store.insert_order(order("ev", "m1", edge::Side::No)));
  must(store.set_meta("replay_step", "1"));
  const std::string copy = dir.file("copy.db");
  must(store.copy_to(copy));
  {
    // Opened as an ordinary ledger and written to, which shows that the copy is complete and
    // usable. The extra order also makes the two files differ, so the counts below can tell them
    // apart.
    Store copied = must(Store::open(copy));
    EXPECT_EQ(must(copied.meta("replay_step")), "1");
    must(copied.insert_order(order("ev", "m2", edge::Side::No)));
  }
  EXPECT_EQ(RawDb(copy).integer("SELECT COUNT(*) FROM paper_orders"), 2);
  EXPECT_EQ(RawDb(path).integer("SELECT COUNT(*) FROM paper_orders"), 1) << "the copy is apart";

  // The copy now holds two orders against the ledger's one, so an overwrite would show as a count
  // of 1 in the check that follows.
  const auto refused = store.copy_to(copy);
  ASSERT_FALSE(refused);
  EXPECT_EQ(RawDb(copy).integer("SELECT COUNT(*) FROM paper_orders"), 2) << "left as it was";
  {
    auto tx = must(store.begin());
    // The target is a new name, so the open scope is the only reason left to refuse.
    const auto inside = store.copy_to(dir.file("inside.db"));
    ASSERT_FALSE(inside);
    EXPECT_NE(inside.error().message.find("copying the ledger"), std::string::npos)
        << inside.error().message;
  }
  // The refused copy must not leave an empty or partial file under the new name.
  EXPECT_FALSE(std::filesystem::exists(dir.file("inside.db")));
}

// Inserting a forecast batch or an experiment order uses a transaction of its own. Inside an open
// scope that has to become a nested step, because SQLite does not allow one BEGIN within another.
TEST_F(SchemaTest, OperationsWithTheirOwnTransactionNestInAWriteScope) {
  RawDb db(path);
  {
    auto tx = must(store.begin());
    must(store.insert_forecast_batch("TEST", "2099-01-01", gamma::ExtremeKind::Highest, {}));
    EXPECT_TRUE(must(
        store.insert_experiment_order("shadow_c4", 2, shadow_order("ev", "m1", edge::Side::Yes))));
    // Dropped without a commit: the nested writes go with the scope.
  }
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM forecast_batches"), 0);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM experiment_orders"), 0);
  {
    auto tx = must(store.begin());
    must(store.insert_forecast_batch("TEST", "2099-01-01", gamma::ExtremeKind::Highest, {}));
    EXPECT_TRUE(must(
        store.insert_experiment_order("shadow_c4", 2, shadow_order("ev", "m1", edge::Side::Yes))));
    // Refused (an open cycle): the savepoint is rolled back, the scope goes on.
    EXPECT_FALSE(must(
        store.insert_experiment_order("shadow_c4", 2, shadow_order("ev", "m1", edge::Side::Yes))));
    // Makes the batch and the first experiment order permanent. A second commit on the same scope
    // returns an error and changes nothing, as the counts below confirm.
    must(tx.commit());
    EXPECT_EQ(tx.commit().error().message, "the transaction is no longer open");
  }
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM forecast_batches"), 1);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM experiment_orders"), 1);
  // The accepted experiment order also leaves a row here, kept by the same commit.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM experiment_rearms"), 1);
}

// The second store is opened before the first one writes, so finding the order shows that it reads
// the file at each call and not a state remembered from opening.
TEST_F(SchemaTest, StoresOnOneFileSeeEachOthersWrites) {
  Store other = must(Store::open(path));
  must(store.insert_order(order("ev", "m1", edge::Side::No)));
  EXPECT_EQ(must(other.open_orders_for_event("ev")).size(), 1u);
  // The id read through one store names the same row in the other, and an order closed there drops
  // out of the first store's open orders at its next read.
  must(other.close_order(must(store.open_orders_for_event("ev"))[0].id, 0.05, -9.0, 0.0));
  EXPECT_EQ(must(store.open_orders_for_event("ev")).size(), 0u);
}

}  // namespace
}  // namespace korrin::store
