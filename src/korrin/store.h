#pragma once
// The SQLite ledger: one database file holding every decision and outcome of the system.
// A Store owns one connection; each ledger operation is one of its methods. Timestamps are
// stored as the RFC 3339 text of Store::now(), so comparing two of them as text orders them
// chronologically.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "korrin/clob.h"
#include "korrin/clock.h"
#include "korrin/error.h"
#include "korrin/openmeteo.h"
#include "korrin/paper.h"
#include "korrin/store/results.h"
#include "korrin/sweep.h"
#include "korrin/trend.h"

namespace korrin::store {

namespace detail {
class Connection;
struct MakerWindow;
}  // namespace detail

// ---- Paper orders ----

// The ledgers that hold orders of their own strategies: the main strategy's paper orders,
// the shadow policies' orders, the cycle experiments' orders and the simulated maker quotes.
// Maker quotes have rows of their own (MakerOrderRecord), so the calls over the first three
// (open orders, settle_order, order_record, order_ids_since) never take or give Maker.
enum class Ledger { Paper, Shadow, Experiment, Maker };

// "paper", "shadow", "experiment" or "maker", as logged and shown.
const char* as_str(Ledger ledger);
// The ledger named by one of those texts; absent for any other.
std::optional<Ledger> parse_ledger(std::string_view text);

// One open order of any ledger, as exits and settlement need it.
struct OpenOrder {
  Ledger ledger = Ledger::Paper;
  std::int64_t id = 0;         // the row id within its ledger's table
  std::string strategy;        // the shadow policy or experiment; empty for paper orders
  std::uint64_t cycle_no = 0;  // experiments: 1 for the first entry on the event, ...; else 0
  std::string event_slug;
  std::string city;
  std::string bucket;
  edge::Side side = edge::Side::Yes;
  double shares = 0.0;
  double usd = 0.0;                          // cash paid for the shares, fees excluded
  std::optional<double> fee_rate;            // absent in paper rows written before fees
  std::optional<std::int64_t> fee_exponent;  // likewise
  double entry_fee = 0.0;                    // USD

  bool operator==(const OpenOrder&) const = default;
};

// Where one open paper order sits: its event, bucket and side.
struct OpenOrderKey {
  std::string event_slug;
  std::string bucket;
  edge::Side side = edge::Side::Yes;

  bool operator==(const OpenOrderKey&) const = default;
};

// The values of one new paper order (the arguments of insert_order, in their order).
struct NewOrder {
  std::string event_slug;
  std::string market_id;
  std::string city;
  gamma::ExtremeKind kind = gamma::ExtremeKind::Highest;
  std::string target_date;  // YYYY-MM-DD
  std::string bucket;
  edge::Side side = edge::Side::Yes;
  double price = 0.0;  // entry price per share
  double shares = 0.0;
  double usd = 0.0;         // price x shares, fees excluded
  double model_prob = 0.0;  // model probability that the order's side wins
  double edge = 0.0;
  std::optional<double> model_prob_corr;
  std::optional<double> model_prob_family;
  std::optional<double> model_prob_family_corr;
  std::optional<std::int64_t> forecast_batch_id;
  std::optional<double> market_prob;
  double net_edge = 0.0;
  double fee_rate = 0.0;
  std::int64_t fee_exponent = 1;
  double entry_fee = 0.0;  // USD

  bool operator==(const NewOrder&) const = default;
};

// The paper order of a fee-adjusted candidate: identity, side, price, probability and edge
// from the candidate and its signal; size, net edge and fee from the fee adjustment.
NewOrder new_order(const paper::OrderCandidate& candidate, double shares, double usd,
                   double net_edge, const clob::FeeDetails& fee, double entry_fee);

// ---- Shadow policies and cycle experiments ----

// The strategy ids the ledger stores (shadow_orders.policy, experiment_orders.experiment),
// each defined here once; the bot_meta key of a strategy's start is its id + "_start".
inline constexpr char kShadowPolicy[] = "shadow_c";       // the shadow policy ("C3")
inline constexpr char kTrendExperiment[] = "shadow_c4";   // the cycle experiment ("C4")
inline constexpr std::uint64_t kExperimentMaxCycles = 2;  // round trips per event of C4
// The settled paper orders that results() lists as recent, newest first.
inline constexpr std::uint64_t kRecentSettlements = 20;

// How an open shadow or experiment order is closed before resolution.
struct OrderClose {
  double exit_price = 0.0;
  double pnl = 0.0;
  double exit_fee = 0.0;
  std::string reason;  // "trend_reversal", "knockout", ...
};

// The values of one new shadow or experiment order (the arguments of insert_shadow_order
// after `policy`, in their order).
struct NewShadowOrder {
  std::string event_slug;
  std::string market_id;
  std::string city;
  gamma::ExtremeKind kind = gamma::ExtremeKind::Highest;
  std::string target_date;
  std::string bucket;
  edge::Side side = edge::Side::Yes;
  double price = 0.0;
  double shares = 0.0;
  double usd = 0.0;
  double model_prob = 0.0;
  std::optional<double> model_prob_corr;
  std::optional<double> market_prob;
  double edge = 0.0;
  double net_edge = 0.0;
  double fee_rate = 0.0;
  std::int64_t fee_exponent = 1;
  double entry_fee = 0.0;
  std::optional<double> signal_value;  // strength of the signal that triggered the entry

  bool operator==(const NewShadowOrder&) const = default;
};

// ---- Forecasts, snapshots and price history ----

// A forecast restored from the ledger.
struct StoredForecastBatch {
  std::optional<std::int64_t> id;  // absent when assembled from rows written without a batch
  clock::WallTime fetched_at;      // the batch's time (UTC)
  std::vector<openmeteo::ModelEnsemble> ensembles;  // one per model, in no particular order

  bool operator==(const StoredForecastBatch&) const = default;
};

// One priced bucket at one scan (the values of insert_snapshot, in their order).
struct Snapshot {
  std::string event_slug;
  std::string city;
  gamma::ExtremeKind kind = gamma::ExtremeKind::Highest;
  std::string target_date;
  std::string bucket;
  std::string market_id;
  std::optional<double> best_bid;  // quotes used for the decision
  std::optional<double> best_ask;
  std::optional<double> best_bid_size;  // shares, when the quotes came with sizes
  std::optional<double> best_ask_size;
  std::optional<double> reference_bid;  // the pair whose midpoint makes the price history
  std::optional<double> reference_ask;
  std::string quote_source = "gamma";  // "gamma" (event listing) or "clob" (order book)
  double model_prob = 0.0;
  std::optional<double> model_prob_corr;
  std::optional<double> model_prob_family;
  std::optional<double> model_prob_family_corr;
  std::optional<std::int64_t> forecast_batch_id;
  std::optional<double> edge;
  std::optional<edge::Side> signal_side;  // absent without a signal
  std::optional<double> signal_price;
  std::optional<double> signal_usd;

  bool operator==(const Snapshot&) const = default;
};

// Mid prices per (event slug, bucket label), each list in ascending time order.
using PriceHistory = std::map<std::pair<std::string, std::string>, std::vector<trend::PricePoint>>;

// ---- Settlements ----

// One resolved event.
// The values of one event's resolution to record (insert_settlement stamps it).
struct NewSettlement {
  std::string event_slug;
  std::string city;
  gamma::ExtremeKind kind = gamma::ExtremeKind::Highest;
  std::string target_date;
  std::string winning_bucket;
};

struct Settlement {
  std::string event_slug;
  std::string city;
  gamma::ExtremeKind kind = gamma::ExtremeKind::Highest;
  std::string target_date;
  std::string winning_bucket;
  std::string settled_ts;

  bool operator==(const Settlement&) const = default;
};

// ---- Maker simulation ----

// A snapshot eligible for a simulated maker quote: the latest signalled snapshot of its
// market and side.
struct MakerCandidate {
  std::int64_t snapshot_id = 0;
  std::string event_slug;
  std::string market_id;
  edge::Side side = edge::Side::Yes;  // the snapshot's signal side
  double stake_usd = 0.0;             // the snapshot's signal_usd: the USD amount to put to work

  bool operator==(const MakerCandidate&) const = default;
};

// One simulated maker buy order on a token (the values of insert_maker_sim_order besides its
// candidate).
struct NewMakerOrder {
  std::string token_id;
  std::string policy;
  double price = 0.0;  // the bid, a fraction of a dollar per share
  double shares = 0.0;
  double queue_ahead = 0.0;  // shares resting at the price before this order
  std::int64_t lifetime_minutes = 0;
  std::optional<double> tick = std::nullopt;  // the price step the bid was placed on (or NULL)

  bool operator==(const NewMakerOrder&) const = default;
};

// One reported trade of a token (the values of apply_maker_trade).
struct MakerTrade {
  std::string token_id;
  double price = 0.0;                      // a fraction of a dollar per share
  double size = 0.0;                       // shares
  std::string side;                        // as reported: "SELL" or "BUY", any case
  std::optional<std::string> exchange_ts;  // the venue's timestamp text, stored with a fill

  bool operator==(const MakerTrade&) const = default;
};

// How a reported sale reaches the simulated maker orders of its token.
struct FillRule {
  bool at_touch = false;    // any sale at or through an order's price fills it whole
  double queue_kept = 1.0;  // the share of the queue ahead still ahead when a sale prints

  bool operator==(const FillRule&) const = default;
};

// Simulated maker orders counted by status.
struct MakerSummary {
  std::uint64_t open = 0;
  std::uint64_t filled = 0;
  std::uint64_t expired = 0;

  bool operator==(const MakerSummary&) const = default;
};

// ---- Calibration ----

// The calibration of one station, kind and lead: the value to subtract from forecast members.
struct BiasCalibration {
  double bias = 0.0;  // degrees Celsius

  bool operator==(const BiasCalibration&) const = default;
};

// The station-level bias of (station, kind) (the values of upsert_station_bias).
struct StationBias {
  std::string station;
  gamma::ExtremeKind kind = gamma::ExtremeKind::Highest;
  double bias = 0.0;  // degrees Celsius
  double mae = 0.0;   // degrees Celsius
  std::int64_t n = 0;

  bool operator==(const StationBias&) const = default;
};

// The verified forecast of one target day (the values of upsert_calibration_observation).
struct CalibrationObservation {
  std::string station;
  gamma::ExtremeKind kind = gamma::ExtremeKind::Highest;
  std::int64_t lead_days = 0;
  std::string target_date;    // YYYY-MM-DD
  double forecast = 0.0;      // degrees Celsius
  double model_spread = 0.0;  // degrees Celsius
  double actual = 0.0;        // degrees Celsius, observed

  bool operator==(const CalibrationObservation&) const = default;
};

// The per-lead calibration of (station, kind, lead_days) (the values of
// upsert_station_lead_bias); the figures are calib::CalibrationMetrics'.
struct StationLeadBias {
  std::string station;
  gamma::ExtremeKind kind = gamma::ExtremeKind::Highest;
  std::int64_t lead_days = 0;
  double bias = 0.0;  // degrees Celsius
  double raw_mae = 0.0;
  std::optional<double> validation_raw_mae;
  std::optional<double> corrected_mae;
  double residual_sd = 0.0;
  std::int64_t n = 0;
  std::int64_t validation_n = 0;

  bool operator==(const StationLeadBias&) const = default;
};

// (station code, kind, lead in days).
using CalibrationKey = std::tuple<std::string, gamma::ExtremeKind, std::int64_t>;
// Recent calibrations: per-lead entries under their lead, station-level entries under lead 0
// where no per-lead entry for lead 0 exists.
using BiasCalibrations = std::map<CalibrationKey, BiasCalibration>;

// The most target days calibration_errors returns: the newest ones.
inline constexpr std::int64_t kCalibrationErrorDays = 60;

// ---- Explaining one order (read-only) ----

// One order of the paper, shadow or experiment ledger as written, with its outcome so far.
// Columns a ledger does not have are absent.
struct OrderRecord {
  Ledger ledger = Ledger::Paper;
  std::int64_t id = 0;
  std::string ts;              // when it was booked
  std::string strategy;        // the shadow policy or experiment; empty for paper orders
  std::uint64_t cycle_no = 0;  // experiments: the round trip on the event; else 0
  std::string event_slug;
  std::string market_id;
  std::string city;
  gamma::ExtremeKind kind = gamma::ExtremeKind::Highest;
  std::string target_date;  // YYYY-MM-DD
  std::string bucket;
  edge::Side side = edge::Side::Yes;
  double price = 0.0;  // entry price per share of the side
  double shares = 0.0;
  double usd = 0.0;         // price x shares, fees excluded
  double model_prob = 0.0;  // of the order's side, as every probability here
  std::optional<double> model_prob_corr;
  std::optional<double> model_prob_family;        // paper orders only
  std::optional<double> model_prob_family_corr;   // paper orders only
  std::optional<std::int64_t> forecast_batch_id;  // paper orders only
  std::optional<double> market_prob;
  double edge = 0.0;  // before fees
  std::optional<double> net_edge;
  std::optional<double> fee_rate;
  std::optional<std::int64_t> fee_exponent;
  double entry_fee = 0.0;              // USD
  double exit_fee = 0.0;               // USD
  std::optional<double> signal_value;  // shadow and experiment: the trend strength
  std::optional<double> exit_price;
  std::optional<std::string> exit_reason;
  std::optional<std::string> closed_ts;
  std::string status;  // "open", "settled" or "closed"
  std::optional<double> pnl;

  bool operator==(const OrderRecord&) const = default;
};

// One simulated maker order as written.
struct MakerOrderRecord {
  std::int64_t id = 0;
  std::int64_t source_snapshot_id = 0;  // the snapshot whose signal it rests on
  std::string created_ts;
  std::string expires_ts;
  std::string event_slug;
  std::string market_id;
  std::string token_id;
  edge::Side side = edge::Side::Yes;
  double price = 0.0;
  double shares = 0.0;
  double queue_ahead = 0.0;  // shares resting at the price before it
  double traded_at_or_through = 0.0;
  std::string status;  // "open", "filled" or "expired"
  std::optional<std::string> filled_ts;
  std::optional<std::string> fill_exchange_ts;
  std::string policy;
  double filled_shares = 0.0;

  bool operator==(const MakerOrderRecord&) const = default;
};

// One stored snapshot row: its id and time with the values written.
struct SnapshotRecord {
  std::int64_t id = 0;
  std::string ts;
  Snapshot snapshot;

  bool operator==(const SnapshotRecord&) const = default;
};

// One stored paper cycle: its row id, time and funnel counts.
struct PaperCycleRecord {
  std::int64_t id = 0;
  paper::CycleRow row;

  bool operator==(const PaperCycleRecord&) const = default;
};

// Which stored cycle paper_cycle_near looks for, relative to a time.
enum class CycleSide {
  AtOrAfter,   // the earliest cycle stamped at or after it
  AtOrBefore,  // the latest cycle stamped at or before it
  Before,      // the latest cycle stamped strictly before it
};

// What a paper order contributed to the book: when it was booked, its key and cash, and
// when its event settled (absent without a settlement row).
struct PaperOrderMark {
  std::int64_t id = 0;
  std::string ts;
  std::string event_slug;
  std::string market_id;
  edge::Side side = edge::Side::Yes;
  double usd = 0.0;
  double entry_fee = 0.0;
  std::string status;
  std::optional<std::string> settled_ts;

  bool operator==(const PaperOrderMark&) const = default;
};

// One stored calibration of a station and kind as it stands now.
struct BiasRecord {
  std::optional<std::int64_t> lead_days;  // absent for the station-level table
  double bias = 0.0;                      // degrees Celsius
  std::string updated_ts;                 // the last time it was written

  bool operator==(const BiasRecord&) const = default;
};

// ---- What verification reads ----

// One snapshot as verification reads it. The texts view the current row: valid during the
// visit only.
struct VerifySnapshot {
  std::string_view event_slug;
  std::string_view bucket;
  std::string_view ts;
  std::optional<double> best_bid;  // of the YES token
  std::optional<double> best_ask;
  double model_prob = 0.0;  // YES probabilities of the bucket
  std::optional<double> model_prob_corr;
  std::optional<double> model_prob_family;
  std::optional<double> model_prob_family_corr;
  std::optional<std::int64_t> forecast_batch_id;
};

// The observed extreme of a station's day, as the calibrate job verified it.
struct ObservedExtreme {
  std::string station;
  gamma::ExtremeKind kind = gamma::ExtremeKind::Highest;
  std::string target_date;  // YYYY-MM-DD
  double actual = 0.0;      // degrees Celsius

  bool operator==(const ObservedExtreme&) const = default;
};

// ---- Timestamps ----

// `at` as stored: "YYYY-MM-DDTHH:MM:SS", fractional seconds in the shortest exact form of
// none, 3, 6 or 9 digits, then "+00:00".
std::string format_timestamp(clock::WallTime at);
// The UTC instant of an RFC 3339 text (any offset, or "Z"); absent when it is not one or
// lies outside the range of clock::WallTime.
std::optional<clock::WallTime> parse_timestamp(std::string_view text);

// ---- Source health ----

// How one outside source (the listing, the forecast service, ...) fared, as the jobs met it.
// Times are timestamp texts (format_timestamp); an absent time: never so far.
struct SourceStatus {
  std::string source;  // the source's name, e.g. "forecast"
  std::optional<std::string> last_success_ts;
  std::optional<std::string> last_failure_ts;
  std::string last_failure_reason;  // the reason of the failure at last_failure_ts; else empty

  bool operator==(const SourceStatus&) const = default;
};

// ---- Dashboard ----

// The dashboard's figures of the ledger, each read or failed on its own.
struct DashboardFigures {
  Result<ResultsSummary> results;
  Result<DashboardActivity> activity;
  Result<std::vector<OpenOrderRow>> positions;
};

// ---- The ledger ----

// How many rows one table of the ledger holds.
struct TableRows {
  std::string table;
  std::uint64_t rows = 0;

  bool operator==(const TableRows&) const = default;
};

class Store {
 public:
  class Transaction;

  // Opens (or creates) the ledger at `path` (":memory:" for a private one) and brings its
  // format up to date. Fails with the first database error; the connection is then closed.
  // The process's first ledger opened turns SQLite's memory statistics off (sqlite3_status
  // and sqlite3_memory_used then read 0), unless SQLite was initialised before it.
  [[nodiscard]] static Result<Store> open(const std::string& path);
  // Opens the existing ledger at `path` for reading only, as it stands: no migration, and
  // every write (including one attempted by a method of this Store) fails with SQLite's
  // error. Fails when the file is missing or is not a database. With `map_file` reads go
  // through a memory map of the file (up to SQLite's limit) instead of a read call per page:
  // faster for a reader that goes through most of a large ledger, but a file truncated under
  // the mapping ends the process, so long-running readers leave it off.
  [[nodiscard]] static Result<Store> open_read_only(const std::string& path, bool map_file = false);

  // Whether every table of the ledger's format is there; fails naming the first missing one
  // ("no such table: paper_orders"), as a query on it would. A ledger opened read-only is
  // not migrated, so an empty or foreign database file opens but is not a ledger.
  [[nodiscard]] Result<void> check_tables();

  // The current UTC time (clock::utc_now()) as timestamp text.
  static std::string now();

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Opens a write scope (BEGIN IMMEDIATE) for a run of writes: one commit for all of them.
  // Inside a scope already open it is a savepoint: its commit keeps its writes for the
  // enclosing scope, and destroying it uncommitted undoes only its own writes.
  // REQUIRES: the Store outlives the scope, and scopes end in the reverse order of opening.
  [[nodiscard]] Result<Transaction> begin();

  // Rows inserted, updated or deleted through this Store since it was opened, including
  // those rolled back since: a count that stays the same over code that wrote nothing.
  std::int64_t total_changes() const;

  // ---- Format ----

  // Whether `table` has a column named exactly `column` (case-sensitive); false for a
  // table that does not exist.
  [[nodiscard]] Result<bool> has_column(std::string_view table, std::string_view column);
  // The value of the start marker `key` of bot_meta; absent when it was never written.
  [[nodiscard]] Result<std::optional<std::string>> start_marker(std::string_view key);
  // The value of any bot_meta row `key`; absent when there is none.
  [[nodiscard]] Result<std::optional<std::string>> meta(std::string_view key);
  // Writes the bot_meta row `key`, replacing its value. The keys of the start markers are
  // the store's own: REQUIRES: `key` is not one of them.
  [[nodiscard]] Result<void> set_meta(std::string_view key, std::string_view value);
  // Whether a transaction is open on this connection: SQLite rolls one back by itself on some
  // errors (a full disk, out of memory), after which statements commit one by one.
  bool in_transaction() const;
  // Lets this connection keep up to `mib` MiB of the ledger's pages in memory (SQLite's
  // default is 2 MiB): a replay's ledger grows to hundreds of MiB while its scans read back
  // recent rows, which a small cache reads from the file again and again.
  [[nodiscard]] Result<void> set_page_cache(std::size_t mib);
  // Writes a copy of the ledger as it stands into a new file at `path` (VACUUM INTO): one
  // consistent state, without free pages, which Store::open opens as any ledger. Fails when
  // a write scope is open, when `path` exists or cannot be written (SQLite's error), leaving
  // the ledger as it was.
  [[nodiscard]] Result<void> copy_to(const std::string& path);
  // Every table of the ledger's format in the order of its schema, with the rows it holds:
  // bot_meta without the start markers that opening a ledger writes, so that a ledger only
  // opened holds 0 rows everywhere. A table the file lacks (an older or foreign file opened
  // read-only) holds 0 rows.
  [[nodiscard]] Result<std::vector<TableRows>> table_rows();

  // ---- Paper orders ----

  // Books a paper order as open; does nothing when the market and side already have one.
  [[nodiscard]] Result<void> insert_order(const NewOrder& order);
  // Cash committed to open paper orders, entry fees included; 0 when none is open.
  [[nodiscard]] Result<double> open_stake();
  // Event slugs with an open paper, shadow or experiment order, each once.
  [[nodiscard]] Result<std::vector<std::string>> open_order_slugs();
  // The open orders of the event in every ledger: paper, then shadow, then experiment orders,
  // each in id order. Unreadable rows (an unknown side among them) are left out.
  [[nodiscard]] Result<std::vector<OpenOrder>> open_orders_for_event(std::string_view slug);
  // Whether a paper order on `market_id` and `side` exists, whatever its status: the ledger
  // takes one order per market and side, ever.
  [[nodiscard]] Result<bool> has_order(std::string_view market_id, edge::Side side);
  // Every open paper order's event, bucket and side, in one pass over the table.
  [[nodiscard]] Result<std::vector<OpenOrderKey>> open_order_keys();
  // Closes an open order early; an order no longer open is left unchanged.
  [[nodiscard]] Result<void> close_order(std::int64_t id, double exit_price, double pnl,
                                         double exit_fee);
  // Settles an open order of `ledger` with its gross pnl; a closed or settled order is left
  // unchanged. Fails InvalidInput for Ledger::Maker (maker quotes fill, they do not settle).
  [[nodiscard]] Result<void> settle_order(Ledger ledger, std::int64_t id, double pnl);

  // ---- Shadow policies ----

  // Books the policy's order on the event; false when the policy already has one there,
  // in any status.
  [[nodiscard]] Result<bool> insert_shadow_order(std::string_view policy,
                                                 const NewShadowOrder& order);
  [[nodiscard]] Result<std::vector<OpenOrder>> open_shadow_orders_by_policy(
      std::string_view policy);
  // True when an open order was closed; a second close changes nothing.
  [[nodiscard]] Result<bool> close_shadow_order(std::int64_t id, const OrderClose& close);

  // ---- Cycle experiments ----

  // Books the next round trip of the experiment on the event, in its own transaction:
  // false while one is open, once `max_cycles` exist, or when a repeat entry finds the event
  // not re-armed. Disarms the event when written. Fails inside an open write scope.
  [[nodiscard]] Result<bool> insert_experiment_order(std::string_view experiment,
                                                     std::uint64_t max_cycles,
                                                     const NewShadowOrder& order);
  // Records one observation of the event: a signal disarms it; without one it arms after
  // `neutral_minutes` of continuous quiet, counted from the first quiet observation.
  [[nodiscard]] Result<void> observe_experiment_rearm(std::string_view experiment,
                                                      std::string_view event_slug, bool has_signal,
                                                      std::int64_t neutral_minutes);
  [[nodiscard]] Result<std::vector<OpenOrder>> open_experiment_orders(std::string_view experiment);
  // True when an open order was closed; a second close changes nothing.
  [[nodiscard]] Result<bool> close_experiment_order(std::int64_t id, const OrderClose& close);

  // ---- Forecasts, snapshots, price history ----

  // Stores one fetch atomically: a batch row and one forecasts row per ensemble, all
  // stamped with one time; returns the batch id. Fails inside an open write scope.
  [[nodiscard]] Result<std::int64_t> insert_forecast_batch(
      std::string_view station, std::string_view target_date, gamma::ExtremeKind kind,
      const std::vector<openmeteo::ModelEnsemble>& ensembles);
  // The newest forecast within `max_age` whose every required model has members: a batch
  // if one qualifies, else a group of rows written without a batch; absent if neither.
  [[nodiscard]] Result<std::optional<StoredForecastBatch>> load_recent_forecast_batch(
      std::string_view station, std::string_view target_date, gamma::ExtremeKind kind,
      const std::vector<std::string>& required_models,
      std::chrono::duration<std::uint64_t> max_age);
  // Records one priced bucket, stamped now.
  [[nodiscard]] Result<void> insert_snapshot(const Snapshot& snapshot);
  // Mid prices of the last `minutes` minutes from snapshots with reference quotes strictly
  // inside (0, 1) and bid below ask. Pairs without a point are absent.
  [[nodiscard]] Result<PriceHistory> recent_price_history(std::int64_t minutes);
  // Brings `history`, read earlier by this method up to row `after_id` (0: never read), up
  // to date: drops its points older than the last `minutes` minutes and adds those of the
  // snapshots written since, as recent_price_history would read them. Returns the newest
  // row id read, to pass on the next call.
  [[nodiscard]] Result<std::int64_t> extend_price_history(PriceHistory& history,
                                                          std::int64_t after_id,
                                                          std::int64_t minutes);

  // ---- Maker simulation ----

  // The latest snapshot with a signal and a market id of each (market, side) written in the
  // last `max_age_minutes` minutes, leaving out pairs that hold an open order of `policy`.
  // Rows without a readable stake are left out. In no particular order.
  [[nodiscard]] Result<std::vector<MakerCandidate>> maker_candidates(std::int64_t max_age_minutes,
                                                                     std::string_view policy);
  // maker_candidates of each of `policies`, in their order, from one read of the window: what
  // asking for each policy in turn returns, since the orders of one policy leave the
  // candidates of the others unchanged.
  [[nodiscard]] Result<std::vector<std::vector<MakerCandidate>>> maker_candidates(
      std::int64_t max_age_minutes, const std::vector<std::string_view>& policies);
  // Records `order`, an open maker buy order on its token, for the candidate, created now and
  // expiring its `lifetime_minutes` later; false (and nothing written) when the snapshot
  // already has an order of the order's policy.
  [[nodiscard]] Result<bool> insert_maker_sim_order(const MakerCandidate& candidate,
                                                    const NewMakerOrder& order);
  // Offers one reported trade to each open order of its token, expired or not: a
  // sale ("SELL", any case) below an order's price fills it by the whole size, a sale at its
  // price only beyond the shares queued ahead (their share `rule.queue_kept` of the stored
  // queue_ahead); under `rule.at_touch` any sale at or below the price fills it whole.
  // Returns how many orders became filled. A buy, a non-positive size or an unreadable price
  // changes nothing. Updates made before an error stay.
  [[nodiscard]] Result<std::uint64_t> apply_maker_trade(const MakerTrade& trade,
                                                        const FillRule& rule = {});
  // Expires every open order whose expiry time has come; returns how many.
  [[nodiscard]] Result<std::uint64_t> expire_maker_orders();
  // The maker orders counted by status; other statuses are ignored.
  [[nodiscard]] Result<MakerSummary> maker_summary();
  // Event slugs holding a filled maker order and no settlements row, each once: events whose
  // winner the maker ledger still waits for.
  [[nodiscard]] Result<std::vector<std::string>> unsettled_maker_slugs();

  // ---- Calibration ----

  // Inserts or replaces the station-level bias of (station, kind), stamped now.
  [[nodiscard]] Result<void> upsert_station_bias(const StationBias& bias);
  // Inserts or replaces the verified forecast of one target day, stamped now; the stored
  // error is forecast minus actual.
  [[nodiscard]] Result<void> upsert_calibration_observation(
      const CalibrationObservation& observation);
  // Inserts or replaces the per-lead calibration of (station, kind, lead_days), stamped now;
  // absent validation figures are stored as NULL, also over earlier values.
  [[nodiscard]] Result<void> upsert_station_lead_bias(const StationLeadBias& calibration);
  // The calibrations written within the last `max_age_days` days. Any unreadable row fails
  // the whole call.
  [[nodiscard]] Result<BiasCalibrations> load_bias_calibrations(std::int64_t max_age_days);
  // The (target date, forecast error) pairs of (station, kind, lead_days): the newest
  // kCalibrationErrorDays target days at most, oldest first, as calib::calibration_metrics
  // takes them. Any unreadable row fails the call.
  [[nodiscard]] Result<std::vector<std::pair<std::string, double>>> calibration_errors(
      std::string_view station, gamma::ExtremeKind kind, std::int64_t lead_days);

  // ---- Calibration inputs (the calibrate job) ----

  // One stored forecast batch without its members.
  struct ForecastBatchHeader {
    std::int64_t id = 0;
    clock::WallTime fetched_at;  // the batch's time (UTC)
    std::string station;
    std::string target_date;  // YYYY-MM-DD
    gamma::ExtremeKind kind = gamma::ExtremeKind::Highest;

    bool operator==(const ForecastBatchHeader&) const = default;
  };
  // Every forecast batch whose target date lies in [from_date, to_date] (YYYY-MM-DD texts),
  // ordered by station, kind and target date, then newest first. Fails on a stored time that
  // is not RFC 3339 ("invalid forecast timestamp ...").
  [[nodiscard]] Result<std::vector<ForecastBatchHeader>> forecast_batch_headers(
      std::string_view from_date, std::string_view to_date);
  // The ensembles of batch `batch_id`, one per model (the newest row of a model wins), in
  // no particular order; empty for an unknown batch. Fails on members that are not a JSON
  // array of numbers ("invalid forecast members for <model>").
  [[nodiscard]] Result<std::vector<openmeteo::ModelEnsemble>> forecast_batch_ensembles(
      std::int64_t batch_id);

  // ---- What verification reads (read-only) ----

  // The settlements of events whose target date lies in [from_date, to_date] (YYYY-MM-DD),
  // by event slug.
  [[nodiscard]] Result<std::vector<Settlement>> settlements_between(std::string_view from_date,
                                                                    std::string_view to_date);
  // Visits every snapshot in the order written; the caller keeps those of the events it
  // verifies (a year of settled events is most of a ledger, and testing each row against
  // them in SQL costs almost as much as the scan itself).
  [[nodiscard]] Result<void> each_snapshot(const std::function<void(const VerifySnapshot&)>& visit);
  // A text that changes whenever what verification reads of settled days may have changed: a
  // settlement, an observation or a calibration written (snapshots and forecasts of settled
  // days are not written again).
  [[nodiscard]] Result<std::string> verification_version();
  // The observed extremes of target dates in [from_date, to_date], one per station, kind and
  // day (unknown kinds left out).
  [[nodiscard]] Result<std::vector<ObservedExtreme>> observed_extremes(std::string_view from_date,
                                                                       std::string_view to_date);

  // ---- Cycles and settlements ----

  // Stores the funnel counts of one paper cycle, stamped now; returns the row id.
  [[nodiscard]] Result<std::int64_t> insert_paper_cycle(const paper::Funnel& funnel);
  // The latest stored cycle (highest id); absent before the first.
  [[nodiscard]] Result<std::optional<paper::CycleRow>> latest_paper_cycle();
  // Records the resolution of an event, stamped now; false when it is already recorded.
  [[nodiscard]] Result<bool> insert_settlement(const NewSettlement& s);
  // The recorded resolution of the event; absent when there is none.
  [[nodiscard]] Result<std::optional<Settlement>> settlement(std::string_view event_slug);

  // ---- Results and summaries ----

  // Every figure of the dashboard's results, computed afresh. Forward figures start at their
  // start marker; a marker that is missing or cannot be read means the whole history.
  [[nodiscard]] Result<ResultsSummary> results_summary();
  // Settled paper orders entered at or after `start_ts` (the whole history when absent).
  [[nodiscard]] Result<ShadowSummary> summary_since(const std::optional<std::string>& start_ts);
  // Settled NO paper orders with edge in [0.08, 0.20) from `start_ts` (all when absent).
  [[nodiscard]] Result<ShadowSummary> shadow_summary(const std::optional<std::string>& start_ts);
  // Realised orders of `scope` entered at or after `start_ts`, gross and net of fees.
  [[nodiscard]] Result<FeeSummary> fee_summary(FeeScope scope,
                                               const std::optional<std::string>& start_ts);
  // Brier scores of settled paper orders with a market probability from `start_ts`; the
  // family scores only count orders from `family_start_ts`.
  [[nodiscard]] Result<ProbabilityScore> probability_score(
      const std::optional<std::string>& start_ts,
      const std::optional<std::string>& family_start_ts);

  // ---- A sweep variant's figures ----

  // The figures of the whole ledger that a sweep compares: paper orders booked, won (settled
  // with a profit), the stake, fees and net pnl of the realised (settled or closed) ones and
  // their days, the Brier score of the deciding probability (model_prob) on settled orders,
  // maker quotes placed and filled with the pnl of filled quotes whose event settled, and the
  // funnel summed over the paper cycles. Leaves the variant, error and the figures
  // sweep::complete derives unset.
  [[nodiscard]] Result<sweep::VariantResult> sweep_figures();

  // ---- Dashboard ----

  // Snapshots and strategy activity of the 24 hours before now (clock::utc_now()).
  [[nodiscard]] Result<DashboardActivity> dashboard_activity_24h();
  // results_summary(), dashboard_activity_24h() and open_orders_list() read together at one
  // moment, each equal to what its own call returns then (error included), reading each
  // table they share once.
  [[nodiscard]] DashboardFigures dashboard_figures();
  // Open positions of the paper strategy ("Hold"), policy shadow_c ("C3") and experiment
  // shadow_c4 ("C4") with their bucket's latest quote, by target date, city, bucket and
  // strategy. Unreadable rows are left out.
  [[nodiscard]] Result<std::vector<OpenOrderRow>> open_orders_list();

  // ---- Source health ----

  // Merges what a job met of each source into its row, all or none: each time given
  // replaces the stored one only when it is later (a failure's reason goes with its time), so
  // jobs that write out of order never set a source back. Inside a write scope it joins it.
  [[nodiscard]] Result<void> record_source_statuses(const std::vector<SourceStatus>& statuses);
  // Every source's row, by source name; empty for a ledger that no job of a version keeping
  // source health has opened (it has no source_health table).
  [[nodiscard]] Result<std::vector<SourceStatus>> source_statuses();

  // ---- Explaining one order (read-only) ----

  // The order `id` of `ledger`; absent when there is none. An unreadable row is an error, and
  // so is Ledger::Maker (read by maker_order_record).
  [[nodiscard]] Result<std::optional<OrderRecord>> order_record(Ledger ledger, std::int64_t id);
  // The simulated maker order `id`; absent when there is none.
  [[nodiscard]] Result<std::optional<MakerOrderRecord>> maker_order_record(std::int64_t id);
  // The ids of the orders of `ledger` stamped at or after `since_ts`, in id order. Fails
  // InvalidInput for Ledger::Maker (maker_order_ids_since).
  [[nodiscard]] Result<std::vector<std::int64_t>> order_ids_since(Ledger ledger,
                                                                  std::string_view since_ts);
  // The ids of the simulated maker orders created at or after `since_ts`, in id order.
  [[nodiscard]] Result<std::vector<std::int64_t>> maker_order_ids_since(std::string_view since_ts);
  // The snapshot row `id`; absent when there is none.
  [[nodiscard]] Result<std::optional<SnapshotRecord>> snapshot_record(std::int64_t id);
  // The snapshots stamped after `after_ts` (every one when absent) and at or before
  // `until_ts`, in id order.
  [[nodiscard]] Result<std::vector<SnapshotRecord>> snapshot_records(
      const std::optional<std::string>& after_ts, std::string_view until_ts);
  // The stored cycle on `side` of the time `ts`; absent when there is none.
  [[nodiscard]] Result<std::optional<PaperCycleRecord>> paper_cycle_near(std::string_view ts,
                                                                         CycleSide side);
  // The forecast batch `id` without its members; absent when there is none.
  [[nodiscard]] Result<std::optional<ForecastBatchHeader>> forecast_batch_header(std::int64_t id);
  // Every paper order stamped at or before `until_ts`, in id order; unreadable rows are
  // left out.
  [[nodiscard]] Result<std::vector<PaperOrderMark>> paper_orders_until(std::string_view until_ts);
  // The per-lead calibrations of (station, kind), then its station-level one.
  [[nodiscard]] Result<std::vector<BiasRecord>> bias_records(std::string_view station,
                                                             gamma::ExtremeKind kind);

 private:
  explicit Store(std::unique_ptr<detail::Connection> conn);

  // open_orders_list() with the paper orders' ids between the two bounds (included).
  [[nodiscard]] Result<std::vector<OpenOrderRow>> open_orders_between(std::int64_t first_paper_id,
                                                                      std::int64_t last_paper_id);

  std::unique_ptr<detail::Connection> conn;
  // The last maker_candidates answer, reused while the ledger and the window's rows stay the
  // same (a feed asks after every book message).
  std::unique_ptr<detail::MakerWindow> maker_window;
};

// A write scope of a Store: commit() makes its writes durable; destroying it uncommitted
// rolls them back.
class Store::Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // Commits the scope's writes. After a failed commit the scope is still open and its
  // destructor rolls it back.
  [[nodiscard]] Result<void> commit();

 private:
  friend class Store;
  Transaction(detail::Connection* conn, bool nested);

  detail::Connection* conn_;
  bool nested_;  // a savepoint inside an enclosing scope
};

}  // namespace korrin::store
