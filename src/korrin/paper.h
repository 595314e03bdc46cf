#pragma once
// From signals to paper orders: fee adjustment, fixed-cash fills, candidate ranking, the
// entry gates (duplicate rule, event cap, fee gate, exposure cap) and the funnel counts of one
// paper-trading cycle. No I/O: the book and the ordered keys come in as records, the fees
// through the caller's lookup.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "korrin/clob.h"
#include "korrin/config.h"
#include "korrin/edge.h"
#include "korrin/error.h"
#include "korrin/gamma.h"

namespace korrin::paper {

// One order a scan cycle would like to book.
struct OrderCandidate {
  std::string event_slug;
  std::string market_id;
  std::string city;
  gamma::ExtremeKind kind = gamma::ExtremeKind::Highest;
  std::string target_date;  // "%Y-%m-%d"
  std::string bucket;       // the bucket's label as listed
  edge::Signal signal;
  std::optional<double> model_prob_corr;         // with the station bias calibration
  std::optional<double> model_prob_family;       // family average, uncalibrated
  std::optional<double> model_prob_family_corr;  // family average, calibrated
  std::optional<std::int64_t> forecast_batch_id;
  std::optional<double> market_prob;

  bool operator==(const OrderCandidate&) const = default;
};

// A fill that spends a fixed amount of cash, fee included.
struct FixedCashFill {
  double shares = 0.0;
  double usd = 0.0;        // cash for the shares at the quoted price, before the fee
  double entry_fee = 0.0;  // taker fee in US dollars

  bool operator==(const FixedCashFill&) const = default;
};

// A signal re-sized after the taker fee.
struct FeeAdjustedOrder {
  double shares = 0.0;
  double usd = 0.0;        // shares x the signal's price; the fee is booked apart
  double entry_fee = 0.0;  // taker fee in US dollars
  double net_edge = 0.0;   // probability minus the price with the fee per share added

  bool operator==(const FeeAdjustedOrder&) const = default;
};

// What one side can be traded at now: prices of one share of that side and the sizes in
// shares available at them.
struct SideBook {
  double entry_price = 0.0;
  double exit_price = 0.0;
  double entry_size = 0.0;
  double exit_size = 0.0;

  bool operator==(const SideBook&) const = default;
};

// The order funnel of one paper-trading scan cycle, or summed over several: the candidates
// and what each gate did with them (the counts of a paper_cycles row).
struct Funnel {
  std::uint64_t candidate_count = 0;
  std::uint64_t priority_candidate_count = 0;
  std::uint64_t event_cap_skipped = 0;
  std::uint64_t fee_lookup_failed = 0;
  std::uint64_t fee_gate_skipped = 0;
  std::uint64_t exposure_cap_skipped = 0;
  std::uint64_t duplicate_skipped = 0;
  std::uint64_t new_orders = 0;

  bool operator==(const Funnel&) const = default;
};

// One paper_cycles row as read back: the time of the cycle, as stored, and its funnel.
struct CycleRow {
  std::string ts;
  Funnel funnel;

  bool operator==(const CycleRow&) const = default;
};

// ---- Entry planning: the duplicate rule, the caps and the funnel ----

// A market and side: the ledger takes one paper order per key, ever.
struct OrderKey {
  std::string market_id;
  edge::Side side = edge::Side::Yes;

  auto operator<=>(const OrderKey&) const = default;
};

// The main strategy's book as entry planning sees it: the ledger's paper orders plus the
// entries planned so far.
struct OpenBook {
  std::map<std::string, std::uint64_t, std::less<>> open_per_event;  // open orders per event slug
  double stake = 0.0;          // cash in open orders, entry fees included, US dollars
  std::set<OrderKey> ordered;  // keys with an order in any status (a closed one too), or planned

  bool operator==(const OpenBook&) const = default;
};

// Why a candidate was or was not booked; the gates run in this order after ranking.
enum class EntryReason { Duplicate, EventCap, FeeLookupFailed, FeeGate, ExposureCap, Booked };

// "duplicate", "event_cap", "fee_lookup_failed", "fee_gate", "exposure_cap" or "booked".
const char* as_str(EntryReason reason);

// The decision on one candidate.
struct EntryDecision {
  EntryReason reason = EntryReason::Booked;
  std::optional<FeeAdjustedOrder> order;  // when booked
  std::optional<clob::FeeDetails> fee;    // the fee it was sized with, when booked
  std::string why;  // when the fee was known but the taker fee could not be computed

  bool operator==(const EntryDecision&) const = default;
};

// Every candidate of a cycle decided, in booking order.
struct EntryPlan {
  std::vector<OrderCandidate> candidates;  // ranked
  std::vector<EntryDecision> decisions;    // one per ranked candidate
  Funnel funnel;
};

// The fees of a candidate's market, as looked up for this cycle (an error when the lookup
// failed). Called only for candidates that pass the duplicate rule and the event cap.
using FeeLookup = std::function<const Result<clob::FeeDetails>&(const OrderCandidate&)>;

// The gates before any fee is needed: Duplicate when `key` already has an order, else
// EventCap when the event holds max_open_orders_per_event open orders; absent when both pass.
std::optional<EntryReason> entry_refusal(const OpenBook& book, const OrderKey& key,
                                         std::string_view event_slug, const config::Config& config);

// Whether `usd` plus `entry_fee` more in open orders stays within max_open_exposure_usd.
bool exposure_allows(const OpenBook& book, double usd, double entry_fee,
                     const config::Config& config);

// Counts a planned entry costing `cash` (fee included) against the caps and the duplicate rule.
void add_entry(OpenBook& book, const OrderKey& key, std::string_view event_slug, double cash);

// An admitted signal sized with its market's fee lookup: FeeLookupFailed when the lookup or the
// taker fee fails, FeeGate when the net edge does not hold, ExposureCap past the exposure
// room, else Booked with the order and its fee.
EntryDecision size_entry(const OpenBook& book, const edge::Signal& signal,
                         const Result<clob::FeeDetails>& fee, const config::Config& config);

// Adds one decision to the funnel's counts.
void count(Funnel& funnel, EntryReason reason);

// Ranks the candidates (rank_candidates) and decides each in turn against `book`, which
// takes every booked entry; the funnel counts all candidates, the priority ones and each
// decision.
EntryPlan plan_entries(std::vector<OrderCandidate> candidates, OpenBook& book,
                       const FeeLookup& fee_of, const config::Config& config);

// The signal re-priced with the taker fee and re-sized by Kelly on the net edge; never more
// shares than the signal. Absent when the net edge falls below edge_threshold or the price
// with the fee reaches 1; an error when the fee cannot be computed.
[[nodiscard]] Result<std::optional<FeeAdjustedOrder>> fee_adjusted_order(
    const edge::Signal& signal, const clob::FeeDetails& fee, const config::Config& config);

// Spends `total_cash` (fee included) on shares at `price`. Absent when the price with the fee
// reaches 1 or the whole amount does not fit into `depth_shares` (no partial fills); an error
// when the fee cannot be computed.
[[nodiscard]] Result<std::optional<FixedCashFill>> fixed_cash_fill(double price,
                                                                   double depth_shares,
                                                                   const clob::FeeDetails& fee,
                                                                   double total_cash);

// `side`'s entry and exit prices and sizes from the YES token's top of book; absent unless
// both YES levels are present with 0 < bid < ask < 1.
std::optional<SideBook> side_book(const clob::TopOfBook& book, edge::Side side);

// Orders the candidates for booking: edges below `priority_edge_cap` first, then larger edge,
// then event_slug and bucket byte-wise ascending. Stable: full ties keep their input order.
void rank_candidates(std::vector<OrderCandidate>& candidates, double priority_edge_cap);

}  // namespace korrin::paper
