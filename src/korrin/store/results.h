#pragma once
// Summaries the ledger computes for the dashboard: results, fees, probability scores, the
// last day's activity and the open positions. Every record starts all-zero (counts 0,
// amounts 0.0, empty lists, absent optionals). Money is US dollars, never rounded.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korrin/edge.h"
#include "korrin/gamma.h"

namespace korrin::store {

// Settled orders of a window, gross: fees are not deducted.
struct ShadowSummary {
  std::uint64_t orders = 0;
  std::uint64_t wins = 0;  // orders with pnl > 0
  double stake = 0.0;      // sum of usd
  double pnl = 0.0;        // sum of pnl as booked

  bool operator==(const ShadowSummary&) const = default;
};

// Realised (settled and closed) orders of a window, gross and net of fees.
struct FeeSummary {
  std::uint64_t orders = 0;
  double stake = 0.0;      // sum of usd
  double gross_pnl = 0.0;  // sum of pnl
  double fees = 0.0;       // sum of entry_fee + exit_fee
  double net_pnl = 0.0;    // sum of pnl - entry_fee - exit_fee

  bool operator==(const FeeSummary&) const = default;
};

// The realised orders one fee summary covers. Each names a table and a condition fixed in
// the ledger: they are pasted into the query and never come from outside.
enum class FeeScope {
  Paper,        // paper_orders, settled and closed
  ShadowC,      // shadow_orders of policy "shadow_c", settled and closed
  ShadowCYes,   // the same, YES side only
  ShadowCNo,    // the same, NO side only
  ShadowC4,     // experiment_orders of experiment "shadow_c4", settled and closed
  ShadowC4Yes,  // the same, YES side only
  ShadowC4No,   // the same, NO side only
};

// Brier scores of settled paper orders that carry a market probability. With `orders` 0
// the zero scores mean "no sample", not a perfect score.
struct ProbabilityScore {
  std::uint64_t orders = 0;
  std::uint64_t corrected_orders = 0;         // with a bias-corrected probability
  std::uint64_t family_orders = 0;            // in the family window, with a family probability
  std::uint64_t family_corrected_orders = 0;  // in the family window, corrected family probability
  double raw_brier = 0.0;                     // of model_prob; 0 with no order
  std::optional<double> corrected_brier;      // of model_prob_corr; absent with none
  std::optional<double> family_raw_brier;     // of model_prob_family in the family window
  std::optional<double> family_corrected_brier;  // of model_prob_family_corr, family window
  double market_brier = 0.0;                     // of market_prob; 0 with no order

  bool operator==(const ProbabilityScore&) const = default;
};

// Net realised profit of the paper orders of one target date.
struct DailyPnl {
  std::string target_date;  // "%Y-%m-%d"
  double net_pnl = 0.0;

  bool operator==(const DailyPnl&) const = default;
};

// One recently settled paper order, net of fees.
struct RecentSettlement {
  std::string city;
  std::string bucket;  // the bucket's label as listed
  edge::Side side = edge::Side::Yes;
  double usd = 0.0;
  double net_pnl = 0.0;

  bool operator==(const RecentSettlement&) const = default;
};

// Everything the dashboard shows about results. "forward" figures count only rows at or
// after their start marker; counts and stakes of open orders include the entry fee.
struct ResultsSummary {
  std::uint64_t open_orders = 0;
  double open_stake = 0.0;                      // usd + entry_fee of open paper orders
  std::uint64_t pending_resolution_orders = 0;  // open, target date before today (UTC)
  double pending_resolution_stake = 0.0;
  std::uint64_t settled_orders = 0;
  std::uint64_t wins = 0;
  double total_pnl = 0.0;  // gross
  std::uint64_t closed_orders = 0;
  double closed_pnl = 0.0;                // gross
  std::vector<DailyPnl> daily;            // newest target date first, at most 14
  std::vector<RecentSettlement> recent;   // highest id first, at most 20
  ShadowSummary shadow_no_08_20_all;      // settled NO with edge in [0.08, 0.20)
  ShadowSummary shadow_no_08_20_forward;  // the same from shadow_no_08_20_start
  ShadowSummary allocation_v2_forward;    // settled paper orders from allocation_v2_start
  FeeSummary fee_aware_forward;           // paper orders from fee_accounting_v1_start
  FeeSummary shadow_c_forward;
  FeeSummary shadow_c_yes;
  FeeSummary shadow_c_no;
  FeeSummary shadow_c4_forward;
  FeeSummary shadow_c4_yes;
  FeeSummary shadow_c4_no;
  std::uint64_t shadow_c4_events = 0;         // distinct events entered, any status
  std::uint64_t shadow_c4_repeat_orders = 0;  // orders with cycle_no > 1, any status
  ProbabilityScore probability_score;

  bool operator==(const ResultsSummary&) const = default;
};

// What the scanner and the strategies did in the last 24 hours.
struct DashboardActivity {
  std::uint64_t snapshots = 0;
  std::uint64_t events = 0;            // distinct event_slug among the snapshots
  std::uint64_t cities = 0;            // distinct city among the snapshots
  std::uint64_t reference_quotes = 0;  // with both reference_bid and reference_ask
  std::uint64_t family_snapshots = 0;
  std::uint64_t family_corrected_snapshots = 0;
  std::uint64_t batch_linked_snapshots = 0;
  std::optional<double> avg_family_delta;  // mean |model_prob_family - model_prob|
  std::optional<double> max_family_delta;  // largest such difference
  std::uint64_t paper_opened = 0;
  std::uint64_t shadow_c_opened = 0;
  std::uint64_t shadow_c_closed = 0;
  std::uint64_t shadow_c_open = 0;   // open now, whatever their age
  double shadow_c_open_stake = 0.0;  // usd + entry_fee of those open
  std::uint64_t shadow_c4_opened = 0;
  std::uint64_t shadow_c4_closed = 0;
  std::uint64_t shadow_c4_open = 0;
  double shadow_c4_open_stake = 0.0;

  bool operator==(const DashboardActivity&) const = default;
};

// One open position of the paper strategy ("Hold"), policy shadow_c ("C3") or experiment
// shadow_c4 ("C4"), with the quote of its bucket's latest snapshot.
struct OpenOrderRow {
  std::string strategy;  // "Hold", "C3" or "C4"
  std::string city;
  gamma::ExtremeKind kind = gamma::ExtremeKind::Highest;
  std::string target_date;  // "%Y-%m-%d"
  std::string bucket;       // the bucket's label as listed
  edge::Side side = edge::Side::Yes;
  double price = 0.0;  // entry price of the order's side
  double shares = 0.0;
  double usd = 0.0;  // stake
  double model_prob = 0.0;
  double edge = 0.0;
  std::optional<double> fee_rate;            // absent on paper orders without fee data
  std::optional<std::int64_t> fee_exponent;  // likewise
  double entry_fee = 0.0;
  std::optional<double> cur_bid;  // absent when the bucket was never snapshotted
  std::optional<double> cur_ask;
  std::string quote_source;  // of that snapshot; "gamma" without one

  bool operator==(const OpenOrderRow&) const = default;
};

}  // namespace korrin::store
