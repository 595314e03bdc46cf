#pragma once
// From signals to paper orders: fee adjustment, fixed-cash fills, candidate ranking, and
// the funnel counts of one paper-trading cycle.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clob.h"
#include "config.h"
#include "edge.h"
#include "error.h"

namespace korrin::paper {

// One order a scan cycle would like to book.
struct OrderCandidate {
  std::string event_slug;
  std::string market_id;
  std::string city;
  std::string kind;         // "highest" or "lowest"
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

// The funnel counts of one paper-trading scan cycle, as stored in paper_cycles.
struct PaperCycleSummary {
  std::string ts;  // time of the cycle, as stored
  std::uint64_t candidate_count = 0;
  std::uint64_t priority_candidate_count = 0;
  std::uint64_t event_cap_skipped = 0;
  std::uint64_t fee_lookup_failed = 0;
  std::uint64_t fee_gate_skipped = 0;
  std::uint64_t exposure_cap_skipped = 0;
  std::uint64_t duplicate_skipped = 0;
  std::uint64_t new_orders = 0;

  bool operator==(const PaperCycleSummary&) const = default;
};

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
