#pragma once
// Parameter sweeps: the results of many variants of one configuration replayed over the
// same period, and the statistics that compare them. Money is US dollars, never rounded;
// days are target dates as "YYYY-MM-DD".

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korrin::sweep {

// One setting a variant changes: a configuration key as the grid names it ("kelly_fraction",
// "driver.trend_cash_usd") and its value as TOML text ("0.25", "\"behind\"", "true").
struct Setting {
  std::string key;
  std::string value;

  bool operator==(const Setting&) const = default;
};

// A named set of settings applied over the base configuration.
struct Variant {
  std::string name;
  std::vector<Setting> settings;

  bool operator==(const Variant&) const = default;
};

// The realised paper orders of one target date, net of fees.
struct Day {
  std::string date;  // the target date
  std::uint64_t orders = 0;
  std::uint64_t won = 0;
  double stake = 0.0;  // sum of usd + entry fee
  double net_pnl = 0.0;

  bool operator==(const Day&) const = default;
};

// The order funnel summed over a variant's scans.
struct Funnel {
  std::uint64_t candidates = 0;
  std::uint64_t priority_candidates = 0;
  std::uint64_t event_cap_skipped = 0;
  std::uint64_t fee_lookup_failed = 0;
  std::uint64_t fee_gate_skipped = 0;
  std::uint64_t exposure_cap_skipped = 0;
  std::uint64_t duplicate_skipped = 0;
  std::uint64_t new_orders = 0;

  bool operator==(const Funnel&) const = default;
};

// One variant's row. A variant that failed while running carries the reason in `error` and
// zero figures.
struct VariantResult {
  Variant variant;
  std::optional<std::string> error;
  std::uint64_t orders = 0;  // paper orders booked
  std::uint64_t won = 0;     // settled with a profit
  double stake = 0.0;        // of the realised orders: usd + entry fee
  double fees = 0.0;
  double net_pnl = 0.0;                   // realised, after fees
  std::optional<double> roi;              // net_pnl / stake; absent without a realised stake
  double max_drawdown = 0.0;              // of the daily equity curve, a positive amount
  std::optional<double> sharpe;           // mean / standard deviation of the daily net pnl
  std::optional<double> brier;            // of the deciding probability on settled orders
  std::uint64_t maker_placed = 0;         // maker quotes opened
  std::uint64_t maker_filled = 0;         // of those, filled
  std::optional<double> maker_fill_rate;  // filled / placed
  // Filled shares times (payout - price) of the filled quotes whose event settled; a maker
  // pays no fee. Absent when none settled.
  std::optional<double> maker_pnl;
  Funnel funnel;
  std::vector<Day> days;  // in date order, one per target date with a realised order

  bool operator==(const VariantResult&) const = default;
};

// ---- A variant's figures from its days ----

// The largest fall of the equity curve (the running sum of the days' net pnl, starting at
// 0) from its highest point so far; 0 when it never falls.
double max_drawdown(std::span<const Day> days);

// The mean of the days' net pnl over its sample standard deviation; absent with fewer than
// two days or no variation.
std::optional<double> daily_sharpe(std::span<const Day> days);

// Fills the figures of `result` that follow from its days and counts: roi, max_drawdown,
// sharpe and maker_fill_rate.
void complete(VariantResult& result);

}  // namespace korrin::sweep
