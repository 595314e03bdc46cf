// Side evaluation and Kelly sizing.

#include <algorithm>

#include "korrin/edge.h"

namespace korrin::edge {
namespace {

// Upper end of the entry-price window; a side dearer than this has too little left to win.
constexpr double kMaxEntryPrice = 0.98;
// Smallest stake worth booking, in US dollars.
constexpr double kMinStakeUsd = 1.0;

}  // namespace

const char* as_str(Side side) { return side == Side::Yes ? "YES" : "NO"; }

std::optional<Side> parse_side(std::string_view text) {
  if (text == "YES") return Side::Yes;
  if (text == "NO") return Side::No;
  return std::nullopt;
}

double kelly_stake(const config::Config& config, double prob, double price) {
  // Negated so that a NaN probability or price stakes nothing.
  if (!(price > 0.0 && price < 1.0 && prob > price)) return 0.0;
  const double f = (prob - price) / (1.0 - price);
  const double stake = config.bankroll_usd * config.kelly_fraction * f;
  return std::min(stake, config.max_stake_usd);
}

std::optional<Signal> evaluate_side(const config::Config& config, Side side, double prob_yes,
                                    std::optional<double> best_bid, std::optional<double> best_ask,
                                    const std::optional<clob::TopOfBook>& depth) {
  if (side == Side::Yes && !config.enable_yes) return std::nullopt;

  double price = 0.0;
  double prob = 0.0;
  std::optional<double> depth_shares;
  if (side == Side::Yes) {
    if (!best_ask) return std::nullopt;
    price = *best_ask;
    prob = prob_yes;
    if (depth && depth->ask) depth_shares = depth->ask->second;
  } else {
    // Buying NO takes the other side of a YES bid.
    if (!best_bid) return std::nullopt;
    price = 1.0 - *best_bid;
    prob = 1.0 - prob_yes;
    if (depth && depth->bid) depth_shares = depth->bid->second;
  }

  if (!(config.min_entry_price <= price && price <= kMaxEntryPrice)) return std::nullopt;
  if (best_bid && best_ask && *best_bid >= *best_ask) return std::nullopt;

  const double edge = prob - price;
  // The edge and stake tests are negated so that a NaN probability never becomes a signal.
  if (!(edge >= config.edge_threshold)) return std::nullopt;
  if (edge >= config.edge_cap) return std::nullopt;

  double stake = kelly_stake(config, prob, price);
  if (depth_shares) stake = std::min(stake, *depth_shares * price);
  if (!(stake >= kMinStakeUsd)) return std::nullopt;

  return Signal{side, price, prob, edge, stake, stake / price};
}

}  // namespace korrin::edge
