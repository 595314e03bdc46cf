// The ledger's file format, its migrations and the Store's lifetime.

#include "korrin/store/schema.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "korrin/store.h"
#include "korrin/store/maker_window.h"
#include "korrin/store/sql_text.h"

namespace korrin::store {
namespace {

// The columns of maker_sim_orders, shared by its creation and its rebuild.
constexpr const char* kMakerSimColumns =
    " (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  source_snapshot_id INTEGER NOT NULL,\n"
    "  created_ts TEXT NOT NULL,\n"
    "  expires_ts TEXT NOT NULL,\n"
    "  event_slug TEXT NOT NULL,\n"
    "  market_id TEXT NOT NULL,\n"
    "  token_id TEXT NOT NULL,\n"
    "  side TEXT NOT NULL,\n"
    "  price REAL NOT NULL,\n"
    "  shares REAL NOT NULL,\n"
    "  queue_ahead REAL NOT NULL,\n"
    "  traded_at_or_through REAL NOT NULL DEFAULT 0,\n"
    "  status TEXT NOT NULL DEFAULT 'open',\n"
    "  filled_ts TEXT,\n"
    "  fill_exchange_ts TEXT,\n"
    "  policy TEXT NOT NULL DEFAULT 'join',\n"
    "  filled_shares REAL NOT NULL DEFAULT 0\n"
    ")";

// Used twice: by the schema batch for a new table and by the policy rebuild, whose DROP TABLE
// takes the old index with it. IF NOT EXISTS lets the batch run again at every opening.
constexpr const char* kMakerSimStatusIndex =
    "CREATE INDEX IF NOT EXISTS idx_maker_sim_status ON maker_sim_orders(status, expires_ts)";

// IF NOT EXISTS leaves a table already in the file exactly as it is, so a column added to this
// text reaches new files only; older ones need a ColumnStep as well. Some columns, such as
// snapshots.market_id and paper_orders.exit_price, appear only in those steps, so a new file gains
// them by ALTER too. The UNIQUE clauses set how often an order may be entered: once per market and
// side on paper, once per policy and event in shadow_orders, and once per cycle of an event in
// experiment_orders.
constexpr const char* kSchemaHead = R"sql(
CREATE TABLE IF NOT EXISTS forecast_batches (
  id INTEGER PRIMARY KEY,
  ts TEXT NOT NULL,
  station TEXT NOT NULL,
  target_date TEXT NOT NULL,
  kind TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_forecast_batches_lookup
  ON forecast_batches(station, target_date, kind, ts DESC);
CREATE TABLE IF NOT EXISTS forecasts (
  id INTEGER PRIMARY KEY,
  ts TEXT NOT NULL,
  station TEXT NOT NULL,
  target_date TEXT NOT NULL,
  kind TEXT NOT NULL,
  model TEXT NOT NULL,
  members_json TEXT NOT NULL,
  forecast_batch_id INTEGER REFERENCES forecast_batches(id)
);
CREATE TABLE IF NOT EXISTS snapshots (
  id INTEGER PRIMARY KEY,
  ts TEXT NOT NULL,
  event_slug TEXT NOT NULL,
  city TEXT NOT NULL,
  kind TEXT NOT NULL,
  target_date TEXT NOT NULL,
  bucket TEXT NOT NULL,
  best_bid REAL,
  best_ask REAL,
  best_bid_size REAL,
  best_ask_size REAL,
  reference_bid REAL,
  reference_ask REAL,
  model_prob REAL NOT NULL,
  model_prob_family REAL,
  model_prob_family_corr REAL,
  forecast_batch_id INTEGER REFERENCES forecast_batches(id),
  edge REAL,
  quote_source TEXT NOT NULL DEFAULT 'gamma'
);
CREATE TABLE IF NOT EXISTS paper_orders (
  id INTEGER PRIMARY KEY,
  ts TEXT NOT NULL,
  event_slug TEXT NOT NULL,
  market_id TEXT NOT NULL,
  city TEXT NOT NULL,
  kind TEXT NOT NULL,
  target_date TEXT NOT NULL,
  bucket TEXT NOT NULL,
  side TEXT NOT NULL,
  price REAL NOT NULL,
  shares REAL NOT NULL,
  usd REAL NOT NULL,
  model_prob REAL NOT NULL,
  edge REAL NOT NULL,
  status TEXT NOT NULL DEFAULT 'open',
  pnl REAL,
  model_prob_corr REAL,
  model_prob_family REAL,
  model_prob_family_corr REAL,
  forecast_batch_id INTEGER REFERENCES forecast_batches(id),
  market_prob REAL,
  net_edge REAL,
  fee_rate REAL,
  fee_exponent INTEGER,
  entry_fee REAL NOT NULL DEFAULT 0,
  exit_fee REAL NOT NULL DEFAULT 0,
  UNIQUE(market_id, side)
);
CREATE TABLE IF NOT EXISTS shadow_orders (
  id INTEGER PRIMARY KEY,
  policy TEXT NOT NULL,
  ts TEXT NOT NULL,
  event_slug TEXT NOT NULL,
  market_id TEXT NOT NULL,
  city TEXT NOT NULL,
  kind TEXT NOT NULL,
  target_date TEXT NOT NULL,
  bucket TEXT NOT NULL,
  side TEXT NOT NULL,
  price REAL NOT NULL,
  shares REAL NOT NULL,
  usd REAL NOT NULL,
  model_prob REAL NOT NULL,
  model_prob_corr REAL,
  market_prob REAL,
  edge REAL NOT NULL,
  net_edge REAL NOT NULL,
  fee_rate REAL NOT NULL,
  fee_exponent INTEGER NOT NULL,
  entry_fee REAL NOT NULL,
  exit_fee REAL NOT NULL DEFAULT 0,
  signal_value REAL,
  exit_price REAL,
  exit_reason TEXT,
  closed_ts TEXT,
  status TEXT NOT NULL DEFAULT 'open',
  pnl REAL,
  UNIQUE(policy, event_slug)
);
CREATE TABLE IF NOT EXISTS experiment_orders (
  id INTEGER PRIMARY KEY,
  experiment TEXT NOT NULL,
  cycle_no INTEGER NOT NULL,
  ts TEXT NOT NULL,
  event_slug TEXT NOT NULL,
  market_id TEXT NOT NULL,
  city TEXT NOT NULL,
  kind TEXT NOT NULL,
  target_date TEXT NOT NULL,
  bucket TEXT NOT NULL,
  side TEXT NOT NULL,
  price REAL NOT NULL,
  shares REAL NOT NULL,
  usd REAL NOT NULL,
  model_prob REAL NOT NULL,
  model_prob_corr REAL,
  market_prob REAL,
  edge REAL NOT NULL,
  net_edge REAL NOT NULL,
  fee_rate REAL NOT NULL,
  fee_exponent INTEGER NOT NULL,
  entry_fee REAL NOT NULL,
  exit_fee REAL NOT NULL DEFAULT 0,
  signal_value REAL,
  exit_price REAL,
  exit_reason TEXT,
  closed_ts TEXT,
  status TEXT NOT NULL DEFAULT 'open',
  pnl REAL,
  UNIQUE(experiment, event_slug, cycle_no)
);
CREATE TABLE IF NOT EXISTS experiment_rearms (
  experiment TEXT NOT NULL,
  event_slug TEXT NOT NULL,
  neutral_since TEXT,
  armed INTEGER NOT NULL DEFAULT 0,
  updated_ts TEXT NOT NULL,
  PRIMARY KEY (experiment, event_slug)
);
CREATE TABLE IF NOT EXISTS settlements (
  id INTEGER PRIMARY KEY,
  event_slug TEXT NOT NULL UNIQUE,
  city TEXT NOT NULL,
  kind TEXT NOT NULL,
  target_date TEXT NOT NULL,
  winning_bucket TEXT NOT NULL,
  settled_ts TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS station_bias (
  station TEXT NOT NULL,
  kind TEXT NOT NULL,
  bias REAL NOT NULL,
  mae REAL NOT NULL,
  n INTEGER NOT NULL,
  updated_ts TEXT NOT NULL,
  PRIMARY KEY (station, kind)
);
CREATE TABLE IF NOT EXISTS calibration_observations (
  station TEXT NOT NULL,
  kind TEXT NOT NULL,
  lead_days INTEGER NOT NULL,
  target_date TEXT NOT NULL,
  forecast REAL NOT NULL,
  model_spread REAL NOT NULL,
  actual REAL NOT NULL,
  error REAL NOT NULL,
  verified_ts TEXT NOT NULL,
  PRIMARY KEY (station, kind, lead_days, target_date)
);
CREATE TABLE IF NOT EXISTS station_lead_bias (
  station TEXT NOT NULL,
  kind TEXT NOT NULL,
  lead_days INTEGER NOT NULL,
  bias REAL NOT NULL,
  raw_mae REAL NOT NULL,
  validation_raw_mae REAL,
  corrected_mae REAL,
  residual_sd REAL NOT NULL,
  n INTEGER NOT NULL,
  validation_n INTEGER NOT NULL,
  updated_ts TEXT NOT NULL,
  PRIMARY KEY (station, kind, lead_days)
);
)sql";

// bot_meta holds both the start markers and the values of set_meta, one per key, so the two share
// one set of names. migrate can write markers only after this part has run.
constexpr const char* kSchemaTail = R"sql(
CREATE TABLE IF NOT EXISTS paper_cycles (
  id INTEGER PRIMARY KEY,
  ts TEXT NOT NULL,
  candidate_count INTEGER NOT NULL,
  priority_candidate_count INTEGER NOT NULL,
  event_cap_skipped INTEGER NOT NULL,
  fee_lookup_failed INTEGER NOT NULL,
  fee_gate_skipped INTEGER NOT NULL,
  exposure_cap_skipped INTEGER NOT NULL,
  duplicate_skipped INTEGER NOT NULL,
  new_orders INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS bot_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS source_health (
  source TEXT PRIMARY KEY,
  last_success_ts TEXT,
  last_failure_ts TEXT,
  last_failure_reason TEXT NOT NULL DEFAULT ''
);
)sql";

// The schema batch: every table in file order, with the two indexes of the first creation.
std::string schema_batch() {
  // The maker table stands between the two fixed texts because its column list is shared with the
  // rebuild. That list ends at its closing parenthesis, so each user adds its own semicolon;
  // without one the next statement would run into it.
  std::string sql = kSchemaHead;
  sql += "CREATE TABLE IF NOT EXISTS maker_sim_orders";
  sql += kMakerSimColumns;
  sql += ";\n";
  sql += kMakerSimStatusIndex;
  sql += ";\n";
  sql += kSchemaTail;
  return sql;
}

// results_summary builds its keys from the same constants and suffix, so the marker written here
// is the one it looks up. Changing one side alone would make the marker look missing and open the
// window on the whole history.
constexpr auto kShadowCStart = detail::sql_join(kShadowPolicy, "_start");
constexpr auto kShadowC4Start = detail::sql_join(kTrendExperiment, "_start");

// Start markers: the moment this file first ran with each feature. Written once, by the
// opening that finds them missing.
constexpr const char* kFirstMarkers[] = {
    "shadow_no_08_20_start",     "allocation_v2_start",
    "fee_accounting_v1_start",   "shadow_b_start",
    "prob_score_v1_start",       kShadowCStart.chars.data(),
    kShadowC4Start.chars.data(), "model_family_v1_start",
};
// Written after the maker table's rebuild, the last step of opening.
constexpr const char* kMakerFillMarker = "maker_fill_v2_start";

// alter_sql must add exactly the named column to the named table. If the two disagreed, the first
// opening would pass, but the next would again find the column missing, run the ALTER a second
// time and fail on the duplicate.
struct ColumnStep {
  const char* table;
  const char* column;
  const char* alter_sql;
};

// SQLite adds a NOT NULL column only with a non-null default, which is why quote_source has one:
// rows from before the column read as 'gamma'. The other columns are nullable and read as NULL in
// such rows. market_id and signal_side must be in place before kSnapshotsMakerIndex is created.
constexpr ColumnStep kSnapshotColumns[] = {
    {"snapshots", "quote_source",
     "ALTER TABLE snapshots ADD COLUMN quote_source TEXT NOT NULL DEFAULT 'gamma'"},
    {"snapshots", "model_prob_corr", "ALTER TABLE snapshots ADD COLUMN model_prob_corr REAL"},
    {"snapshots", "model_prob_family", "ALTER TABLE snapshots ADD COLUMN model_prob_family REAL"},
    {"snapshots", "model_prob_family_corr",
     "ALTER TABLE snapshots ADD COLUMN model_prob_family_corr REAL"},
    {"snapshots", "forecast_batch_id",
     "ALTER TABLE snapshots ADD COLUMN forecast_batch_id INTEGER REFERENCES forecast_batches(id)"},
    {"snapshots", "best_bid_size", "ALTER TABLE snapshots ADD COLUMN best_bid_size REAL"},
    {"snapshots", "best_ask_size", "ALTER TABLE snapshots ADD COLUMN best_ask_size REAL"},
    {"snapshots", "reference_bid", "ALTER TABLE snapshots ADD COLUMN reference_bid REAL"},
    {"snapshots", "reference_ask", "ALTER TABLE snapshots ADD COLUMN reference_ask REAL"},
    {"snapshots", "market_id", "ALTER TABLE snapshots ADD COLUMN market_id TEXT"},
    {"snapshots", "signal_side", "ALTER TABLE snapshots ADD COLUMN signal_side TEXT"},
    {"snapshots", "signal_price", "ALTER TABLE snapshots ADD COLUMN signal_price REAL"},
    {"snapshots", "signal_usd", "ALTER TABLE snapshots ADD COLUMN signal_usd REAL"},
};

// The CREATE TABLE text has no exit_price, so this step runs on new files as well as old ones.
// ALTER TABLE appends, so the order of the steps also sets the order of the columns in the file.
constexpr ColumnStep kPaperExitColumn[] = {
    {"paper_orders", "exit_price", "ALTER TABLE paper_orders ADD COLUMN exit_price REAL"},
};

// The two fees default to 0 rather than NULL because the figures add them row by row: with a NULL
// entry_fee, usd + entry_fee would be NULL and SUM would skip the order's whole stake. fee_rate
// and fee_exponent stay NULL on older orders, which keeps "no fee data" apart from a rate of zero.
constexpr ColumnStep kPaperColumns[] = {
    {"paper_orders", "model_prob_corr", "ALTER TABLE paper_orders ADD COLUMN model_prob_corr REAL"},
    {"paper_orders", "model_prob_family",
     "ALTER TABLE paper_orders ADD COLUMN model_prob_family REAL"},
    {"paper_orders", "model_prob_family_corr",
     "ALTER TABLE paper_orders ADD COLUMN model_prob_family_corr REAL"},
    {"paper_orders", "forecast_batch_id",
     "ALTER TABLE paper_orders ADD COLUMN forecast_batch_id INTEGER REFERENCES "
     "forecast_batches(id)"},
    {"paper_orders", "market_prob", "ALTER TABLE paper_orders ADD COLUMN market_prob REAL"},
    {"paper_orders", "net_edge", "ALTER TABLE paper_orders ADD COLUMN net_edge REAL"},
    {"paper_orders", "fee_rate", "ALTER TABLE paper_orders ADD COLUMN fee_rate REAL"},
    {"paper_orders", "fee_exponent", "ALTER TABLE paper_orders ADD COLUMN fee_exponent INTEGER"},
    {"paper_orders", "entry_fee",
     "ALTER TABLE paper_orders ADD COLUMN entry_fee REAL NOT NULL DEFAULT 0"},
    {"paper_orders", "exit_fee",
     "ALTER TABLE paper_orders ADD COLUMN exit_fee REAL NOT NULL DEFAULT 0"},
};

// All four are nullable, so orders entered before these columns existed stay valid and read as
// having no signal or exit details.
constexpr ColumnStep kShadowColumns[] = {
    {"shadow_orders", "signal_value", "ALTER TABLE shadow_orders ADD COLUMN signal_value REAL"},
    {"shadow_orders", "exit_price", "ALTER TABLE shadow_orders ADD COLUMN exit_price REAL"},
    {"shadow_orders", "exit_reason", "ALTER TABLE shadow_orders ADD COLUMN exit_reason TEXT"},
    {"shadow_orders", "closed_ts", "ALTER TABLE shadow_orders ADD COLUMN closed_ts TEXT"},
};

// Added after the policy rebuild, which copies only the columns an older table can have.
constexpr ColumnStep kMakerSimTickColumn[] = {
    {"maker_sim_orders", "tick", "ALTER TABLE maker_sim_orders ADD COLUMN tick REAL"},
};

// The column carries a REFERENCES clause and no default: where foreign keys are enforced, SQLite
// accepts such an addition only if existing rows get NULL.
constexpr ColumnStep kForecastColumns[] = {
    {"forecasts", "forecast_batch_id",
     "ALTER TABLE forecasts ADD COLUMN forecast_batch_id INTEGER REFERENCES forecast_batches(id)"},
};

// It covers market_id and signal_side, which exist only once the kSnapshotColumns steps have run,
// so it cannot be part of the schema batch.
constexpr const char* kSnapshotsMakerIndex =
    "CREATE INDEX IF NOT EXISTS idx_snapshots_maker ON snapshots(ts, market_id, signal_side)";
// The last index lists the rows of one event and bucket from the highest id down, so the latest
// snapshot of a bucket is the first entry found and no scan or sort is needed.
constexpr const char* kStatusIndexes =
    "CREATE INDEX IF NOT EXISTS idx_shadow_orders_status ON shadow_orders(status, event_slug);\n"
    "CREATE INDEX IF NOT EXISTS idx_experiment_orders_status "
    "ON experiment_orders(experiment, status, event_slug);\n"
    "CREATE INDEX IF NOT EXISTS idx_snapshots_latest_quote ON snapshots(event_slug, bucket, id "
    "DESC)";
// Needs forecasts.forecast_batch_id, which an older file gains only from kForecastColumns, so it
// is created after that step.
constexpr const char* kForecastsBatchIndex =
    "CREATE INDEX IF NOT EXISTS idx_forecasts_batch ON forecasts(forecast_batch_id)";
// Settlement asks for the events of filled quotes at every run: without it, each ask reads
// every filled quote's row of a table that grows by thousands a day.
constexpr const char* kMakerFilledSlugIndex =
    "CREATE INDEX IF NOT EXISTS idx_maker_sim_status_slug ON maker_sim_orders(status, "
    "event_slug)";
// Allows one simulated order per snapshot and policy. It needs the policy column and so follows
// the rebuild. Rebuilt rows all carry the policy 'join', so an older table must hold at most one
// row per snapshot for this index to be created.
constexpr const char* kMakerSnapshotPolicyIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_maker_sim_snapshot_policy "
    "ON maker_sim_orders(source_snapshot_id, policy)";

// OR IGNORE keeps the value already stored under the key, so opening the ledger again never moves
// a start. The time is stored as text from Store::now(), and the summaries compare order
// timestamps with it as text, so both must keep the same format.
Result<void> write_marker(detail::Connection& conn, const char* key) {
  auto st = conn.prepare("INSERT OR IGNORE INTO bot_meta (key, value) VALUES (?1, ?2)");
  if (!st) return tl::unexpected(st.error());
  return st->run(key, Store::now());
}

// The tables of the ledger's format, in the order of its schema.
constexpr const char* kTables[] = {"forecast_batches",  "forecasts",
                                   "snapshots",         "paper_orders",
                                   "shadow_orders",     "experiment_orders",
                                   "experiment_rearms", "settlements",
                                   "station_bias",      "calibration_observations",
                                   "station_lead_bias", "maker_sim_orders",
                                   "paper_cycles",      "bot_meta"};
// Tables a ledger may lack and still be read (see check_tables).
constexpr const char* kLaterTables[] = {"source_health"};

// Stops at the first failure. Columns added before it stay in the file, and the next opening finds
// them present and goes on from the missing one.
template <std::size_t N>
Result<void> ensure_columns(detail::Connection& conn, const ColumnStep (&steps)[N]) {
  for (const ColumnStep& step : steps) {
    if (auto r = detail::ensure_column(conn, step.table, step.column, step.alter_sql); !r) return r;
  }
  return {};
}

// Steps 2 to 16 of opening: settings, schema, markers, column additions, indexes, rebuild.
Result<void> migrate(detail::Connection& conn) {
  // Set before any statement that needs a lock, so that the steps below wait up to 5000 ms for
  // another connection to finish instead of failing at once with a busy error.
  if (const int rc = sqlite3_busy_timeout(conn.handle(), 5000); rc != SQLITE_OK) {
    return tl::unexpected(detail::sqlite_error(conn.handle(), rc));
  }
  // In WAL mode readers can go on while a writer commits. The mode is stored in the file, so later
  // connections find it set.
  if (auto r = conn.exec("PRAGMA journal_mode=WAL"); !r) return r;
  // Comes before the markers and the column steps because they need the tables: on a new file
  // there is no bot_meta to insert into and no table to alter until this has run.
  if (auto r = conn.exec(schema_batch().c_str()); !r) return r;
  for (const char* marker : kFirstMarkers) {
    if (auto r = write_marker(conn, marker); !r) return r;
  }
  if (auto r = ensure_columns(conn, kSnapshotColumns); !r) return r;
  if (auto r = conn.exec(kSnapshotsMakerIndex); !r) return r;
  if (auto r = ensure_columns(conn, kPaperExitColumn); !r) return r;
  if (auto r = ensure_columns(conn, kPaperColumns); !r) return r;
  if (auto r = ensure_columns(conn, kShadowColumns); !r) return r;
  if (auto r = conn.exec(kStatusIndexes); !r) return r;
  if (auto r = ensure_columns(conn, kForecastColumns); !r) return r;
  if (auto r = conn.exec(kForecastsBatchIndex); !r) return r;
  // The rebuild drops the old table together with its indexes, so the two maker indexes created
  // below must come after it. Created earlier, they would be lost on an older file until the next
  // opening.
  if (auto r = detail::migrate_maker_sim_policy(conn); !r) return r;
  if (auto r = conn.exec(kMakerSnapshotPolicyIndex); !r) return r;
  if (auto r = conn.exec(kMakerFilledSlugIndex); !r) return r;
  if (auto r = ensure_columns(conn, kMakerSimTickColumn); !r) return r;
  // A failure in any earlier step returns before this line, so the marker holds the time of the
  // first opening that went through to the end.
  return write_marker(conn, kMakerFillMarker);
}

// The names of the tables the file holds.
Result<std::vector<std::string>> table_names(detail::Connection& conn) {
  // The type filter leaves out indexes and views. SQLite's own tables may be among the names, so
  // callers look for the names they know and do not compare the whole list.
  auto st = conn.prepare("SELECT name FROM sqlite_schema WHERE type = 'table'");
  if (!st) return tl::unexpected(st.error());
  return st->collect<std::string>(
      [](const detail::Statement& s, std::string& name) { return s.row(name); });
}

}  // namespace

namespace detail {

// Steps through the table's columns until the name matches. A table that does not exist gives no
// rows and so reads as false, not as an error. The comparison is exact, unlike SQLite's own, which
// ignores case: "Policy" would not match a column named "policy".
Result<bool> has_column(Connection& conn, std::string_view table, std::string_view column) {
  // The table-valued form of "PRAGMA table_info(<table>)" takes the name as a parameter,
  // so no name is ever pasted into the SQL.
  auto st = conn.cached("SELECT * FROM pragma_table_info(?1)");
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->bind(table); !r) return tl::unexpected(r.error());
  while (true) {
    auto more = st->step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) return false;
    // The second column of table_info is the column's name.
    std::string name;
    if (auto r = st->read_at(1, name); !r) return tl::unexpected(r.error());
    if (name == column) return true;
  }
}

// Checks, alters, and checks again if the ALTER fails. Another process opening the same ledger may
// add the column between the first check and the ALTER, which then fails as a duplicate; the
// second check finds the column there and counts that as success.
Result<void> ensure_column(Connection& conn, std::string_view table, std::string_view column,
                           const char* alter_sql) {
  auto present = has_column(conn, table, column);
  if (!present) return tl::unexpected(present.error());
  if (*present) return {};
  auto altered = conn.exec(alter_sql);
  if (altered) return {};
  auto now_present = has_column(conn, table, column);
  if (!now_present) return tl::unexpected(now_present.error());
  if (*now_present) return {};
  // The column is still missing, so the ALTER failed for a reason of its own, and that error is
  // the one reported.
  return altered;
}

// Replaces a maker table without the policy column by one in the current format. A table just
// created by the schema batch already has the column, so new files and files already rebuilt
// return at the first check.
Result<void> migrate_maker_sim_policy(Connection& conn) {
  auto present = has_column(conn, "maker_sim_orders", "policy");
  if (!present) return tl::unexpected(present.error());
  if (*present) return {};
  // The batch opens its own transaction, and SQLite does not allow BEGIN inside another. The check
  // also ensures that the ROLLBACK below can undo nothing but the rebuild.
  if (auto r = conn.require_no_transaction("the maker_sim_orders rebuild"); !r) return r;
  // A single transaction covers the copy, the drop and the rename, so a crash part way leaves
  // either the old table or the finished new one.
  std::string sql = "BEGIN;\nCREATE TABLE maker_sim_orders_v2";
  sql += kMakerSimColumns;
  // The list names only columns an older table has. policy and filled_shares are left out and take
  // their defaults, 'join' and 0, in each copied row. The ids are copied too, so rows keep their
  // identity.
  sql +=
      ";\n"
      "INSERT INTO maker_sim_orders_v2 (id, source_snapshot_id, created_ts, expires_ts, "
      "event_slug, market_id, token_id, side, price, shares, queue_ahead, traded_at_or_through, "
      "status, filled_ts, fill_exchange_ts)\n"
      "SELECT id, source_snapshot_id, created_ts, expires_ts, event_slug, market_id, token_id, "
      "side, price, shares, queue_ahead, traded_at_or_through, status, filled_ts, "
      "fill_exchange_ts FROM maker_sim_orders;\n"
      "DROP TABLE maker_sim_orders;\n"
      "ALTER TABLE maker_sim_orders_v2 RENAME TO maker_sim_orders;\n";
  // Must follow the DROP: while the old table still existed its index would hold this name, IF NOT
  // EXISTS would skip the creation, and the drop would then leave the new table without the index.
  sql += kMakerSimStatusIndex;
  sql += ";\nCOMMIT;";
  auto rebuilt = conn.exec(sql.c_str());
  // A failure inside the batch leaves its transaction open: undo it, so the old table
  // survives intact, before reporting the failure.
  if (!rebuilt && conn.in_transaction()) (void)conn.exec("ROLLBACK");
  // Reports the rebuild's own error. The result of the ROLLBACK is dropped, so it cannot hide the
  // first cause.
  return rebuilt;
}

}  // namespace detail

// Takes ownership of a connection that open or open_read_only has already prepared; nothing is
// migrated or checked here.
Store::Store(std::unique_ptr<detail::Connection> conn) : conn(std::move(conn)) {}
// Moving hands over the connection and leaves the source with a null pointer, which the methods
// below dereference without a check. A moved-from Store may only be assigned to or destroyed.
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

// Every opening runs the full migration, whose steps do nothing where their result is already in
// place. A Store is returned only after the last step. If one fails, the steps already committed
// stay and the next opening continues from there.
Result<Store> Store::open(const std::string& path) {
  auto conn = detail::Connection::open(path);
  if (!conn) return tl::unexpected(conn.error());
  if (auto r = migrate(**conn); !r) return tl::unexpected(r.error());
  return Store(std::move(*conn));
}

// Runs no migration, so the file may lack later tables and columns. Callers find out with
// check_tables and has_column before relying on them.
Result<Store> Store::open_read_only(const std::string& path, bool map_file) {
  auto conn = detail::Connection::open(path, /*read_only=*/true);
  if (!conn) return tl::unexpected(conn.error());
  detail::Connection& c = **conn;
  if (const int rc = sqlite3_busy_timeout(c.handle(), 5000); rc != SQLITE_OK) {
    return tl::unexpected(detail::sqlite_error(c.handle(), rc));
  }
  // query_only refuses writes even where the file itself would allow them; reading the
  // schema surfaces a file that is not a database here rather than at the first query.
  if (auto r = c.exec("PRAGMA query_only=ON"); !r) return tl::unexpected(r.error());
  if (auto r = c.exec("SELECT COUNT(*) FROM sqlite_schema"); !r) return tl::unexpected(r.error());
  // SQLite lowers the size asked for to its compiled-in maximum.
  if (map_file) {
    // The size is in bytes: 1024^4 = 1099511627776, or 1 TiB.
    if (auto r = c.exec("PRAGMA mmap_size=1099511627776"); !r) return tl::unexpected(r.error());
  }
  return Store(std::move(*conn));
}

// The later tables (source_health) are left out: the readers that check the tables do not
// read them, and a ledger written before they were kept must stay readable without a
// migration.
Result<void> Store::check_tables() {
  // The names are read once and the fixed list is then searched in order, so the error names the
  // first missing table of the schema and not all of them.
  auto names = table_names(*conn);
  if (!names) return tl::unexpected(names.error());
  for (const char* table : kTables) {
    if (std::find(names->begin(), names->end(), table) == names->end()) {
      return fail(ErrorKind::NotFound, fmt::format("no such table: {}", table));
    }
  }
  return {};
}

Result<bool> Store::has_column(std::string_view table, std::string_view column) {
  return detail::has_column(*conn, table, column);
}

// Keeps three outcomes apart: an error, an empty optional when the key has no row, and the stored
// text. results_summary treats the first two alike and then counts from the beginning of the
// history.
Result<std::optional<std::string>> Store::start_marker(std::string_view key) {
  auto st = conn->cached("SELECT value FROM bot_meta WHERE key = ?1");
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->bind(key); !r) return tl::unexpected(r.error());
  auto more = st->step();
  if (!more) return tl::unexpected(more.error());
  if (!*more) return std::optional<std::string>();
  std::string value;
  if (auto r = st->read(value); !r) return tl::unexpected(r.error());
  return std::optional<std::string>(std::move(value));
}

Result<Store::Transaction> Store::begin() {
  // Must be read before the guard begins, since afterwards the connection is in a transaction
  // either way. It decides whether commit ends a savepoint or the whole transaction.
  const bool nested = conn->in_transaction();
  auto guard = detail::TransactionGuard::begin(*conn, /*immediate=*/true);
  if (!guard) return tl::unexpected(guard.error());
  // The guard gives up the connection here, so its own destructor no longer ends the transaction;
  // from now on that falls to the Transaction object.
  return Transaction(guard->release(), nested);
}

// SQLite counts the rows changed since this connection was opened, so the useful figure is the
// difference between two readings. Changes made by other connections are not included.
std::int64_t Store::total_changes() const { return sqlite3_total_changes64(conn->handle()); }

Result<std::optional<std::string>> Store::meta(std::string_view key) { return start_marker(key); }

// Unlike write_marker, this replaces a value already stored. Used with the key of a start marker,
// it would move the window of the figures that begin there.
Result<void> Store::set_meta(std::string_view key, std::string_view value) {
  auto st = conn->cached(
      "INSERT INTO bot_meta (key, value) VALUES (?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!st) return tl::unexpected(st.error());
  return st->run(key, value);
}

// SQLite switches autocommit off while a transaction is open, so a zero here means that one is.
bool Store::in_transaction() const { return sqlite3_get_autocommit(conn->handle()) == 0; }

Result<void> Store::set_page_cache(std::size_t mib) {
  // A negative cache_size is read as KiB, a positive one as a number of pages: 64 MiB gives
  // -65536. The setting belongs to this connection and is not stored in the file.
  return conn->exec(fmt::format("PRAGMA cache_size=-{}", mib * 1024).c_str());
}

Result<void> Store::copy_to(const std::string& path) {
  // Inside a transaction SQLite refuses VACUUM; saying so names what was asked.
  if (auto r = conn->require_no_transaction("copying the ledger"); !r) return r;
  // Writes a compacted copy as of one moment. SQLite refuses a target that already exists and is
  // not empty. The path is bound as a parameter, so quotes in it need no escaping.
  auto st = conn->prepare("VACUUM INTO ?1");
  if (!st) return tl::unexpected(st.error());
  return st->run(path);
}

// Lists every table of the format, the later ones last. A table the file lacks is reported with 0
// rows, not as an error, so this also works on an older ledger opened read-only.
Result<std::vector<TableRows>> Store::table_rows() {
  auto names = table_names(*conn);
  if (!names) return tl::unexpected(names.error());
  std::string opening_keys;
  // Each first marker brings its own trailing comma and the maker marker closes the list without
  // one, giving 'a', 'b', 'c' for the NOT IN below. Leaving these keys out means that a ledger
  // just created counts 0 rows in bot_meta too.
  for (const char* key : kFirstMarkers) opening_keys += fmt::format("'{}', ", key);
  opening_keys += fmt::format("'{}'", kMakerFillMarker);
  std::vector<const char*> tables(std::begin(kTables), std::end(kTables));
  tables.insert(tables.end(), std::begin(kLaterTables), std::end(kLaterTables));
  std::vector<TableRows> out;
  for (const char* table : tables) {
    TableRows counted{table, 0};
    if (std::find(names->begin(), names->end(), table) != names->end()) {
      // The names are the store's own fixed texts.
      std::string sql = fmt::format("SELECT COUNT(*) FROM {}", table);
      if (counted.table == "bot_meta") sql += fmt::format(" WHERE key NOT IN ({})", opening_keys);
      auto st = conn->prepare(sql);
      if (!st) return tl::unexpected(st.error());
      std::int64_t rows = 0;
      if (auto r = st->one(rows); !r) return tl::unexpected(r.error());
      counted.rows = static_cast<std::uint64_t>(rows);
    }
    out.push_back(std::move(counted));
  }
  return out;
}

Store::Transaction::Transaction(detail::Connection* conn, bool nested)
    : conn_(conn), nested_(nested) {}

// Clears the source's pointer so that only one object is responsible for ending the transaction;
// commit on the source then returns an error.
Store::Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), nested_(other.nested_) {}

// Undoes whatever was not committed, so an early return on an error needs no explicit rollback. A
// successful commit has already cleared conn_, and the guard is then handed null.
Store::Transaction::~Transaction() {
  // TransactionGuard's rollback, which undoes a savepoint alone and counts it for the caches.
  detail::TransactionGuard::adopt(std::exchange(conn_, nullptr), nested_).rollback();
}

Result<void> Store::Transaction::commit() {
  if (conn_ == nullptr) return fail(ErrorKind::Internal, "the transaction is no longer open");
  // The name must match the savepoint that a nested begin opened. Releasing it only merges the
  // changes into the outer transaction, which can still undo them. If the statement fails, conn_
  // stays set, so the caller can try again or let the destructor roll back.
  if (auto r = conn_->exec(nested_ ? "RELEASE korrin_nested" : "COMMIT"); !r) return r;
  conn_ = nullptr;
  return {};
}

}  // namespace korrin::store
