#pragma once
// What the system saw and did for one order, assembled from what the ledger holds: the event
// and bucket, the cycle, the forecast, the calibration, the probabilities, the quotes, the
// fees, the edges, the stake, the caps and the candidates of the cycle. No I/O: the driver
// gathers the records, explain() puts them together. A figure the ledger does not hold is
// marked as not recorded; one that the core's own functions give exactly from stored inputs
// (and the current settings) is marked as recomputed, never guessed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korrin/config.h"
#include "korrin/edge.h"
#include "korrin/gamma.h"
#include "korrin/openmeteo.h"
#include "korrin/paper.h"
#include "korrin/store.h"

namespace korrin::explain {

// Where a figure comes from.
enum class Source {
  Recorded,     // written by the run that decided
  Recomputed,   // computed here from recorded inputs with the core's own functions
  Setting,      // the current configuration (the ledger does not keep the one of the run)
  NotRecorded,  // the ledger does not hold it
};

// "recorded", "recomputed", "setting" or "not_recorded".
const char* as_str(Source source);

// One figure and where it comes from; a NotRecorded figure has no value.
struct Figure {
  std::optional<double> value;
  Source source = Source::NotRecorded;

  bool operator==(const Figure&) const = default;
};

// Everything the ledger holds about one order and the cycle it was decided in, as the
// driver reads it.
struct OrderInputs {
  store::Ledger ledger = store::Ledger::Paper;
  std::optional<store::OrderRecord> order;              // paper, shadow and experiment orders
  std::optional<store::MakerOrderRecord> maker;         // maker orders
  std::optional<store::SnapshotRecord> maker_snapshot;  // the snapshot a maker order rests on
  std::optional<store::PaperCycleRecord> cycle;         // the cycle of the decision
  std::optional<std::string> cycle_start;  // time of the cycle before it (exclusive); absent
                                           // for the first cycle
  std::vector<store::SnapshotRecord> cycle_snapshots;  // stamped in (cycle_start, cycle ts]
  std::optional<store::Store::ForecastBatchHeader> batch;
  std::vector<openmeteo::ModelEnsemble> ensembles;  // of the batch
  std::vector<store::BiasRecord> biases;            // of the batch's station and kind, now
  // The event's lead at the cycle: target date minus the station's local date; absent when
  // the station is not known.
  std::optional<std::int64_t> lead_days;
  std::vector<store::PaperOrderMark> paper_orders;  // stamped up to the cycle's end
};

// The members of one model in the batch.
struct ModelSummary {
  std::string model;
  std::string family;     // edge::model_family
  bool required = false;  // one of the configured models: it counts in the probabilities
  std::size_t members = 0;
  double mean = 0.0;  // degrees Celsius, the daily extreme of a member
  double min = 0.0;
  double max = 0.0;

  bool operator==(const ModelSummary&) const = default;
};

// One candidate of the cycle's main strategy, in booking order.
struct Candidate {
  std::size_t rank = 0;  // 1 for the first booked or refused
  std::string event_slug;
  std::string bucket;
  std::string market_id;
  edge::Side side = edge::Side::Yes;
  double edge = 0.0;       // before fees
  double price = 0.0;      // entry price of the side
  double stake_usd = 0.0;  // the signal's Kelly stake
  // "booked", "duplicate", a gate named by the cycle's funnel counts ("fee_gate", ...), or
  // "refused: a or b" when the counts leave more than one gate.
  std::string outcome;
  bool this_order = false;

  bool operator==(const Candidate&) const = default;
};

struct Explanation {
  // The order.
  store::Ledger ledger = store::Ledger::Paper;
  std::int64_t id = 0;
  std::string strategy;  // policy, experiment or maker policy; empty for paper orders
  std::string status;
  std::string booked_ts;
  std::string event_slug;
  std::string city;
  gamma::ExtremeKind kind = gamma::ExtremeKind::Highest;
  std::string target_date;
  std::string bucket;
  std::string market_id;
  edge::Side side = edge::Side::Yes;
  double price = 0.0;
  double shares = 0.0;
  double usd = 0.0;
  std::optional<double> pnl;
  std::optional<double> exit_price;
  std::optional<std::string> exit_reason;
  // A maker order: the snapshot it rests on, the shares queued ahead, its expiry and fill.
  std::optional<std::int64_t> snapshot_id;
  std::optional<double> queue_ahead;
  std::optional<std::string> expires_ts;
  std::optional<double> filled_shares;
  // The cycle.
  std::optional<store::PaperCycleRecord> cycle;
  std::optional<std::string> cycle_start;
  // The forecast.
  std::optional<std::int64_t> batch_id;
  std::optional<std::string> station;
  std::optional<std::string> fetched_ts;
  std::vector<ModelSummary> models;
  // The calibration.
  std::optional<std::int64_t> lead_days;
  Figure bias;            // degrees Celsius subtracted from every member
  std::string bias_from;  // which stored calibration, "none", or why it is not known
  Figure spread_factor;
  // Whether the four probabilities come out of the batch again with this bias and spread;
  // absent when they cannot be recomputed.
  std::optional<bool> probabilities_reproduced;
  // The probabilities of the order's side.
  Figure p_raw;
  Figure p_corrected;
  Figure p_family;
  Figure p_family_corrected;
  // What decided: "family_corrected" (the probability's edge over the price), "trend" (a
  // price-trend entry) or "maker_signal" (a maker quote on a snapshot's signal).
  std::string deciding;
  std::string decided_by;  // the same in a sentence
  // The YES token's quotes the bucket was priced at.
  Figure best_bid;
  Figure best_ask;
  Figure best_bid_size;
  Figure best_ask_size;
  std::string quote_source;  // "clob", "gamma" (the listing), or empty when not recorded
  Figure market_prob;        // of the order's side
  // Fees and edges.
  Figure fee_rate;
  Figure fee_exponent;
  Figure entry_fee;
  std::optional<bool> entry_fee_reproduced;
  Figure edge;
  Figure net_edge;
  // Sizing.
  Figure signal_stake;  // the signal's Kelly stake before fees, capped by the visible size
  Figure kelly_stake;   // edge::kelly_stake of the probability and price
  std::optional<bool> size_reproduced;  // the fee-adjusted size gives the booked shares
  // The caps of the main strategy (paper orders only).
  Figure max_open_orders_per_event;
  Figure event_open_orders;  // the event's open paper orders when it was decided
  Figure max_open_exposure;
  Figure open_exposure;  // open paper stake with fees when it was decided
  Figure order_cash;     // this order's cash with its entry fee
  std::vector<Candidate> candidates;
  std::vector<std::string> notes;  // what could not be told, and why
};

// The explanation of the order in `inputs` (which holds an order or a maker order), with the
// current settings where the ledger keeps none: `config` and the driver's
// `bias_max_age_days`.
Explanation explain(const OrderInputs& inputs, const config::Config& config,
                    std::int64_t bias_max_age_days);

// ---- The decision made again ----

// How an order's decision came out when its cycle ran again from a recording.
enum class Verdict {
  Same,       // the same order, every value of the decision equal
  Different,  // an order on the same market, side and strategy, some values differ
  NotBooked,  // no such order
};

// "same", "different" or "not_booked".
const char* as_str(Verdict verdict);

struct Rerun {
  Verdict verdict = Verdict::NotBooked;
  std::optional<std::int64_t> id;  // the re-run's order, when one matches
  // One line per value that differs: "price: 0.34 in the ledger, 0.35 re-run".
  std::vector<std::string> differences;
  bool operator==(const Rerun&) const = default;
};

// Sets `order` against the orders of the same ledger that a re-run of its cycle booked: the
// one on the same market, side and strategy (the same id first, when several) is compared
// value by value, exactly, on what was decided (prices, shares, stakes, probabilities,
// edges and fees; not when or under which row id it was written).
Rerun compare(const store::OrderRecord& order, std::span<const store::OrderRecord> rerun);
Rerun compare(const store::MakerOrderRecord& order, std::span<const store::MakerOrderRecord> rerun);

}  // namespace korrin::explain
