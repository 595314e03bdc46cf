/*
 * Decides which signals become paper orders and how large they are. Candidates are ranked and then
 * taken one at a time against an open book that each booked entry changes, so the ranking settles
 * who gets the limited exposure and the places per event. A candidate first meets the refusals
 * that need no fee, then the fee lookup, the sizing net of fees and the exposure limit, and ends
 * with one decision and one count. Fixed-cash fills and side quotes are separate calculations that
 * the planning does not use.
 */
#include "korrin/paper.h"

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
  // The shift by 63 gives all ones for a negative value and zero otherwise; dropping its top bit
  // leaves a mask that spares the sign. So -0.0 becomes -1, just below +0.0 at 0.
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

  // The test above keeps the divisor positive. With price 0.50, fee 0.01 and probability 0.60, the
  // net edge is 0.09; a fraction of 0.25 gives 0.25 * 0.09 / 0.49 = 0.046. A bankroll of 1000
  // would stake about 46, and a maximum stake of 25 cuts that to 49.02 shares at 0.51.
  const double kelly = config.kelly_fraction * net_edge / (1.0 - effective_price);
  const double cash = std::min(config.bankroll_usd * kelly, config.max_stake_usd);
  // The signal's share count is already capped by the visible depth: the fee only shrinks it.
  const double shares = std::min(signal.shares, cash / effective_price);
  // A net edge of zero gets this far when the threshold is zero, and then has no stake.
  if (!(shares > 0.0)) return std::nullopt;

  // Excludes the fee, which is returned beside it; the full cost of the order is the sum of the
  // two.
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
  if (!(effective_price < 1.0 && depth_shares > 0.0)) return std::nullopt;

  // The cash covers the fee as well: 10 at price 0.49 with a fee of 0.01 buys 20 shares, of which
  // `usd` is 9.80.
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
  // Both prices must lie strictly between 0 and 1 with the bid below the ask; a crossed or locked
  // book, or a NaN, gives no quote.
  if (!(0.0 < bid && bid < ask && ask < 1.0)) return std::nullopt;
  // With bid 0.40 for 100 and ask 0.45 for 50, YES buys at 0.45 and sells at 0.40, while NO buys
  // at 0.60 for 100 and sells at 0.55 for 50.
  if (side == edge::Side::Yes) return SideBook{ask, bid, ask_size, bid_size};
  // Buying NO mirrors selling YES at the bid; selling NO mirrors buying YES at the ask.
  return SideBook{1.0 - bid, 1.0 - ask, bid_size, ask_size};
}

// Edges below the cap come first, and within each group the larger edge leads: under a cap of
// 0.20, edges 0.35, 0.05 and 0.15 are ordered 0.15, 0.05, 0.35.
void rank_candidates(std::vector<OrderCandidate>& candidates, double priority_edge_cap) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [priority_edge_cap](const OrderCandidate& a, const OrderCandidate& b) {
                     const bool a_preferred = a.signal.edge < priority_edge_cap;
                     const bool b_preferred = b.signal.edge < priority_edge_cap;
                     if (a_preferred != b_preferred) return a_preferred;
                     // A NaN compared directly would look equal to every edge, which breaks the
                     // consistent ordering the sort requires. The integer keys give it a fixed
                     // place.
                     const auto a_edge = total_order_key(a.signal.edge);
                     const auto b_edge = total_order_key(b.signal.edge);
                     if (a_edge != b_edge) return a_edge > b_edge;
                     // std::string compares its chars as unsigned bytes.
                     if (a.event_slug != b.event_slug) return a.event_slug < b.event_slug;
                     return a.bucket < b.bucket;
                   });
}

const char* as_str(EntryReason reason) {
  switch (reason) {
    case EntryReason::Duplicate:
      return "duplicate";
    case EntryReason::EventCap:
      return "event_cap";
    case EntryReason::FeeLookupFailed:
      return "fee_lookup_failed";
    case EntryReason::FeeGate:
      return "fee_gate";
    case EntryReason::ExposureCap:
      return "exposure_cap";
    case EntryReason::Booked:
      break;
  }
  return "booked";
}

std::optional<EntryReason> entry_refusal(const OpenBook& book, const OrderKey& key,
                                         std::string_view event_slug,
                                         const config::Config& config) {
  // A settled or closed order is never entered again.
  if (book.ordered.contains(key)) return EntryReason::Duplicate;
  const auto open = book.open_per_event.find(event_slug);
  const std::uint64_t held = open == book.open_per_event.end() ? 0 : open->second;
  // A cap of 3 admits the third open order and refuses the fourth; a cap of 0 refuses every one.
  if (held >= config.max_open_orders_per_event) return EntryReason::EventCap;
  return std::nullopt;
}

bool exposure_allows(const OpenBook& book, double usd, double entry_fee,
                     const config::Config& config) {
  // Reaching the limit exactly is allowed: 90 held plus 9.50 and a fee of 0.50 fits under 100.
  return !(book.stake + usd + entry_fee > config.max_open_exposure_usd);
}

// `cash` must include the entry fee, because `exposure_allows` compares the stake with a limit
// that covers fees.
void add_entry(OpenBook& book, const OrderKey& key, std::string_view event_slug, double cash) {
  book.stake += cash;
  auto open = book.open_per_event.find(event_slug);
  if (open == book.open_per_event.end()) {
    // A new event starts at zero so that the increment below serves both cases.
    open = book.open_per_event.emplace(std::string(event_slug), 0).first;
  }
  ++open->second;
  book.ordered.insert(key);
}

EntryDecision size_entry(const OpenBook& book, const edge::Signal& signal,
                         const Result<clob::FeeDetails>& fee, const config::Config& config) {
  EntryDecision d;
  if (!fee) {
    d.reason = EntryReason::FeeLookupFailed;
    return d;
  }
  auto adjusted = fee_adjusted_order(signal, *fee, config);
  // A fee that cannot be computed is counted like a failed lookup, with its message kept in `why`.
  if (!adjusted) {
    d.reason = EntryReason::FeeLookupFailed;
    d.why = adjusted.error().message;
    return d;
  }
  if (!*adjusted) {
    d.reason = EntryReason::FeeGate;
    return d;
  }
  if (!exposure_allows(book, (*adjusted)->usd, (*adjusted)->entry_fee, config)) {
    d.reason = EntryReason::ExposureCap;
    return d;
  }
  d.reason = EntryReason::Booked;
  // The first star opens the Result and the second the optional; both were tested above.
  d.order = **adjusted;
  d.fee = *fee;
  return d;
}

void count(Funnel& funnel, EntryReason reason) {
  switch (reason) {
    case EntryReason::Duplicate:
      ++funnel.duplicate_skipped;
      return;
    case EntryReason::EventCap:
      ++funnel.event_cap_skipped;
      return;
    case EntryReason::FeeLookupFailed:
      ++funnel.fee_lookup_failed;
      return;
    case EntryReason::FeeGate:
      ++funnel.fee_gate_skipped;
      return;
    case EntryReason::ExposureCap:
      ++funnel.exposure_cap_skipped;
      return;
    case EntryReason::Booked:
      ++funnel.new_orders;
      return;
  }
}

EntryPlan plan_entries(std::vector<OrderCandidate> candidates, OpenBook& book,
                       const FeeLookup& fee_of, const config::Config& config) {
  EntryPlan plan;
  plan.funnel.candidate_count = candidates.size();
  for (const OrderCandidate& c : candidates) {
    // The same test by which `rank_candidates` forms its leading group.
    if (c.signal.edge < config.priority_edge_cap) ++plan.funnel.priority_candidate_count;
  }
  rank_candidates(candidates, config.priority_edge_cap);
  plan.decisions.reserve(candidates.size());
  for (const OrderCandidate& c : candidates) {
    const OrderKey key{c.market_id, c.signal.side};
    EntryDecision d;
    // Runs before `fee_of`, so a refused candidate costs no fee lookup.
    if (const auto refused = entry_refusal(book, key, c.event_slug, config)) {
      d.reason = *refused;
    } else {
      d = size_entry(book, c.signal, fee_of(c), config);
    }
    if (d.reason == EntryReason::Booked) {
      // Must happen before the next candidate is examined: it then sees the reduced room, and a
      // second candidate for the same market and side is refused as a duplicate. The change stays
      // in the caller's book.
      add_entry(book, key, c.event_slug, d.order->usd + d.order->entry_fee);
    }
    count(plan.funnel, d.reason);
    plan.decisions.push_back(std::move(d));
  }
  // Moved only after the loop, which refers into the vector. Candidates are returned in ranked
  // order, so each decision matches the candidate at the same index.
  plan.candidates = std::move(candidates);
  return plan;
}

}  // namespace korrin::paper
