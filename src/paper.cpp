#include "paper.h"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace korrin::paper {
namespace {

// Shares of slack when checking that a fixed-cash fill fits the visible size.
constexpr double kDepthTolerance = 0.000000001;

// A key whose signed integer order is the IEEE total order of doubles:
// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::int64_t total_order_key(double value) {
  // For a negative value the arithmetic shift gives all ones, and the unsigned shift by one then
  // clears the sign bit, so the XOR flips everything but the sign. -0 becomes -1, just below +0 at
  // 0.
  const auto bits = std::bit_cast<std::int64_t>(value);
  // Negative values have their magnitude bits flipped so that larger magnitudes sort lower.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace

Result<std::optional<FeeAdjustedOrder>> fee_adjusted_order(const edge::Signal& signal,
                                                           const clob::FeeDetails& fee,
                                                           const config::Config& config) {
  const auto fee_per_share = fee.taker_fee_per_share(signal.price);
  if (!fee_per_share) return tl::unexpected(fee_per_share.error());
  const double effective_price = signal.price + *fee_per_share;
  const double net_edge = signal.prob - effective_price;
  // Negated so that a NaN edge or price books nothing.
  if (!(net_edge >= config.edge_threshold && effective_price < 1.0)) return std::nullopt;

  // The check above keeps the divisor positive. With price 0.40, fee 0.01 and probability 0.50,
  // the net edge is 0.09; a kelly_fraction of 0.25 gives 0.0225 / 0.59, about 0.038 of the
  // bankroll.
  const double kelly = config.kelly_fraction * net_edge / (1.0 - effective_price);
  const double cash = std::min(config.bankroll_usd * kelly, config.max_stake_usd);
  // The signal's share count is already capped by the visible depth: the fee only shrinks it.
  const double shares = std::min(signal.shares, cash / effective_price);
  // A bankroll, stake limit or signal size of zero ends here, so no empty order is booked.
  if (!(shares > 0.0)) return std::nullopt;

  // Excludes the fee, which is returned beside it; the cash an order ties up is the sum of both.
  const double usd = shares * signal.price;
  const auto entry_fee = fee.taker_fee_usd(shares, signal.price);
  if (!entry_fee) return tl::unexpected(entry_fee.error());
  return FeeAdjustedOrder{shares, usd, *entry_fee, net_edge};
}

Result<std::optional<FixedCashFill>> fixed_cash_fill(double price, double depth_shares,
                                                     const clob::FeeDetails& fee,
                                                     double total_cash) {
  const auto fee_per_share = fee.taker_fee_per_share(price);
  if (!fee_per_share) return tl::unexpected(fee_per_share.error());
  const double effective_price = price + *fee_per_share;
  // Written as a negation so that a NaN price or depth is refused as well.
  if (!(effective_price < 1.0 && depth_shares > 0.0)) return std::nullopt;

  // The cash has to cover the fee too: 10 at price 0.49 with a fee of 0.01 per share buys 20
  // shares, of which 9.80 is the price and 0.20 is left for the fee.
  const double desired_shares = total_cash / effective_price;
  // The whole amount must fit the visible size: there are no partial fills.
  if (!(desired_shares <= depth_shares + kDepthTolerance)) return std::nullopt;

  const double usd = desired_shares * price;
  const auto entry_fee = fee.taker_fee_usd(desired_shares, price);
  if (!entry_fee) return tl::unexpected(entry_fee.error());
  return FixedCashFill{desired_shares, usd, *entry_fee};
}

std::optional<SideBook> side_book(const clob::TopOfBook& book, edge::Side side) {
  if (!book.bid || !book.ask) return std::nullopt;
  const auto [bid, bid_size] = *book.bid;
  const auto [ask, ask_size] = *book.ask;
  // Refuses a locked or crossed book, and prices at 0 or 1, so both sides get prices strictly
  // between 0 and 1.
  if (!(0.0 < bid && bid < ask && ask < 1.0)) return std::nullopt;
  // With bid 0.40 and ask 0.45, YES is bought at 0.45 and sold at 0.40, while NO is bought at 0.60
  // and sold at 0.55. The sizes change places along with the prices.
  if (side == edge::Side::Yes) return SideBook{ask, bid, ask_size, bid_size};
  // Buying NO mirrors selling YES at the bid; selling NO mirrors buying YES at the ask.
  return SideBook{1.0 - bid, 1.0 - ask, bid_size, ask_size};
}

void rank_candidates(std::vector<OrderCandidate>& candidates, double priority_edge_cap) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [priority_edge_cap](const OrderCandidate& a, const OrderCandidate& b) {
                     // Edges below the cap come first, larger ones leading; the rest follow. With
                     // a cap of 0.20 the edges 0.25, 0.10 and 0.15 rank as 0.15, 0.10, 0.25. An
                     // edge equal to the cap, or NaN, is not preferred.
                     const bool a_preferred = a.signal.edge < priority_edge_cap;
                     const bool b_preferred = b.signal.edge < priority_edge_cap;
                     if (a_preferred != b_preferred) return a_preferred;
                     // Compared as integers because NaN is unordered among doubles, which would
                     // break the strict weak ordering that stable_sort requires.
                     const auto a_edge = total_order_key(a.signal.edge);
                     const auto b_edge = total_order_key(b.signal.edge);
                     if (a_edge != b_edge) return a_edge > b_edge;
                     // std::string compares its chars as unsigned bytes.
                     if (a.event_slug != b.event_slug) return a.event_slug < b.event_slug;
                     // Candidates equal in this as well keep their input order.
                     return a.bucket < b.bucket;
                   });
}

}  // namespace korrin::paper
