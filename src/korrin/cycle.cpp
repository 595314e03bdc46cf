/*
 * Turns priced buckets into orders to enter and open orders to close. Signals become candidates
 * that paper::plan_entries decides on, while trend metrics, built from price history plus the
 * current quote, give at most one pick per event. Main trend entries share the open book with the
 * main strategy and add to it as they go; trend_entries works without that book. Exits come from a
 * reversed trend or from an observed extreme that settles the bucket against the position. Picks
 * point into the Priced they were made from, so it must stay alive and unchanged while they are
 * used.
 */
#include "korrin/cycle.h"

#include "korrin/settlement.h"

namespace korrin::cycle {
namespace {

using BucketKey = std::pair<std::string, std::string>;  // (event slug, bucket label)

// Null when the bucket has no metrics. The pointer refers into `trends` and lasts only as long as
// that entry.
const trend::TrendMetrics* metrics_of(const TrendIndex& trends, const std::string& slug,
                                      const std::string& bucket) {
  const auto it = trends.find({slug, bucket});
  return it == trends.end() ? nullptr : &it->second;
}

// `p` holds indexes, not pointers, so it must belong to this same `priced`; the indexes are not
// checked.
const gamma::BucketMarket& market_of(const Priced& priced, const PricedBucket& p) {
  return priced.events[p.event].buckets[p.bucket];
}

}  // namespace

// Probabilities are kept for YES, and NO is the complement: a YES probability of 0.7 gives 0.3 for
// the NO side.
double of_side(edge::Side side, double prob_yes) {
  return side == edge::Side::Yes ? prob_yes : 1.0 - prob_yes;
}

std::optional<double> of_side(edge::Side side, std::optional<double> prob_yes) {
  return prob_yes ? std::optional(of_side(side, *prob_yes)) : std::nullopt;
}

// ---- Orders from candidates ----

paper::OrderCandidate candidate(const store::Snapshot& s, const edge::Signal& signal,
                                std::optional<double> market_prob_yes) {
  const edge::Side side = signal.side;
  paper::OrderCandidate c;
  c.event_slug = s.event_slug;
  c.market_id = s.market_id;
  c.city = s.city;
  c.kind = s.kind;
  c.target_date = s.target_date;
  c.bucket = s.bucket;
  c.signal = signal;
  // The snapshot states its probabilities for YES, while an order is judged on its own side. An
  // absent one stays absent and does not become 0 or 1.
  c.model_prob_corr = of_side(side, s.model_prob_corr);
  c.model_prob_family = of_side(side, s.model_prob_family);
  c.model_prob_family_corr = of_side(side, s.model_prob_family_corr);
  c.forecast_batch_id = s.forecast_batch_id;
  c.market_prob = of_side(side, market_prob_yes);
  return c;
}

std::optional<edge::Signal> recorded_signal(const store::Snapshot& s) {
  // Side, edge, price and stake must all be recorded, and the market id must be known, or no order
  // could be placed from the signal. The probability and share count are not restored here.
  if (!s.signal_side || !s.edge || !s.signal_price || !s.signal_usd || s.market_id.empty()) {
    return std::nullopt;
  }
  edge::Signal signal;
  signal.side = *s.signal_side;
  signal.price = *s.signal_price;
  signal.edge = *s.edge;
  signal.stake_usd = *s.signal_usd;
  return signal;
}

std::vector<paper::OrderCandidate> candidates(const Priced& priced) {
  std::vector<paper::OrderCandidate> out;
  for (const PricedBucket& p : priced.buckets) {
    // The signal priced for the bucket is used as it is; buckets without one give no candidate,
    // and the rest keep their order.
    if (p.signal) out.push_back(candidate(p.snapshot, *p.signal, p.market_prob));
  }
  return out;
}

store::NewShadowOrder shadow_order(const store::NewOrder& order, double strength) {
  store::NewShadowOrder o;
  o.event_slug = order.event_slug;
  o.market_id = order.market_id;
  o.city = order.city;
  o.kind = order.kind;
  o.target_date = order.target_date;
  o.bucket = order.bucket;
  o.side = order.side;
  o.price = order.price;
  o.shares = order.shares;
  o.usd = order.usd;
  o.model_prob = order.model_prob;
  o.model_prob_corr = order.model_prob_corr;
  o.market_prob = order.market_prob;
  o.edge = order.edge;
  o.net_edge = order.net_edge;
  o.fee_rate = order.fee_rate;
  o.fee_exponent = order.fee_exponent;
  o.entry_fee = order.entry_fee;
  // The trend strength is the one value that does not come from the order itself.
  o.signal_value = strength;
  return o;
}

// ---- Trend entries ----

TrendIndex trend_index(std::span<const PricedBucket> buckets, const store::PriceHistory& history,
                       clock::WallTime now) {
  TrendIndex out;
  std::vector<trend::PricePoint> points;
  for (const PricedBucket& p : buckets) {
    const auto& s = p.snapshot;
    BucketKey key{s.event_slug, s.bucket};
    const auto it = history.find(key);
    // The buffer is reused between buckets, so it must be emptied even when this one has no
    // history; otherwise the previous bucket's prices would be measured here.
    points.clear();
    if (it != history.end()) points = it->second;
    if (s.reference_bid && s.reference_ask) {
      const double bid = *s.reference_bid, ask = *s.reference_ask;
      // The current midpoint goes last, after the stored points, stamped with `now`: bid 0.40 and
      // ask 0.44 add 0.42. A one-sided, locked or crossed quote, or one touching 0 or 1, adds
      // nothing.
      if (0.0 < bid && bid < ask && ask < 1.0) points.push_back({now, (bid + ask) / 2.0});
    }
    if (points.empty()) continue;
    // The key is moved only here, after its last use in the history lookup. Buckets for which no
    // metrics can be computed are left out, and metrics_of reports them as null.
    if (const auto m = trend::metrics(points)) out.try_emplace(std::move(key), *m);
  }
  return out;
}

TrendPicks trend_picks(const Priced& priced, const TrendIndex& trends) {
  TrendPicks picks;
  for (const PricedBucket& p : priced.buckets) {
    if (!market_of(priced, p).tradable()) continue;
    const auto* m = metrics_of(trends, p.snapshot.event_slug, p.snapshot.bucket);
    if (!m) continue;
    const auto side = trend::entry_side(*m);
    if (!side) continue;
    auto [it, fresh] = picks.try_emplace(p.snapshot.event_slug, TrendPick{&p, *side, m->strength});
    // Only a strictly stronger bucket replaces the pick, so on a tie the earlier one stays:
    // strengths 0.2, 0.5, 0.5 select the second bucket.
    if (!fresh && m->strength > it->second.strength) it->second = TrendPick{&p, *side, m->strength};
  }
  return picks;
}

const char* as_str(TrendReason reason) {
  switch (reason) {
    case TrendReason::Duplicate:
      return "duplicate";
    case TrendReason::EventCap:
      return "event_cap";
    case TrendReason::NoBook:
      return "no_book";
    case TrendReason::FeeLookupFailed:
      return "fee_lookup_failed";
    case TrendReason::FeeError:
      return "fee_error";
    case TrendReason::NoFill:
      return "no_fill";
    case TrendReason::ExposureCap:
      return "exposure_cap";
    // Entered shares the final return, which also covers a value outside the enumeration.
    case TrendReason::Entered:
      break;
  }
  return "entered";
}

// Tries to build one order that spends a fixed amount of cash on the picked side. The first step
// that fails sets the reason and returns without an order. No limits on duplicates, events or
// exposure are applied here; main_trend_entries adds those around this call.
TrendEntry trend_entry(const Priced& priced, const TrendPick& pick, const FeeLookup& fee_of,
                       double cash_usd) {
  const PricedBucket& p = *pick.bucket;
  TrendEntry out;
  out.event_slug = p.snapshot.event_slug;
  out.market_id = market_of(priced, p).market_id;
  out.strength = pick.strength;
  const auto view = paper::side_book(p.book, pick.side);
  if (!view) {
    out.reason = TrendReason::NoBook;
    return out;
  }
  // Asked for only once the side has a book, so a bucket that cannot be entered costs no fee
  // lookup.
  const Result<clob::FeeDetails>& fee = fee_of(p);
  if (!fee) {
    out.reason = TrendReason::FeeLookupFailed;
    return out;
  }
  auto fill = paper::fixed_cash_fill(view->entry_price, view->entry_size, *fee, cash_usd);
  if (!fill) {
    out.reason = TrendReason::FeeError;
    out.why = fill.error().message;
    return out;
  }
  // Two levels are unwrapped: the outer result failed above if the fee could not be computed, and
  // the inner optional is empty when nothing fills. Requiring more than zero shares also protects
  // the division below, and the negated form catches NaN.
  if (!*fill || !((*fill)->shares > 0.0)) {
    out.reason = TrendReason::NoFill;
    return out;
  }
  const paper::FixedCashFill& f = **fill;
  edge::Signal signal;
  signal.side = pick.side;
  signal.price = view->entry_price;
  signal.prob = of_side(pick.side, p.prob_yes);
  // The raw edge leaves the fee out; the net edge below includes it.
  signal.edge = signal.prob - signal.price;
  signal.stake_usd = cash_usd;
  signal.shares = f.shares;
  // The net edge of a fixed-cash fill: the probability against the cash paid per share.
  const double net_edge = signal.prob - (f.usd + f.entry_fee) / f.shares;
  out.order = store::new_order(candidate(p.snapshot, signal, p.market_prob), f.shares, f.usd,
                               net_edge, *fee, f.entry_fee);
  return out;
}

// ---- The main strategy ----

std::vector<paper::OrderKey> order_keys(const std::vector<paper::OrderCandidate>& candidates,
                                        const TrendPicks& picks, const config::Config& config) {
  std::vector<paper::OrderKey> keys;
  keys.reserve(candidates.size() + picks.size());
  for (const paper::OrderCandidate& c : candidates) keys.push_back({c.market_id, c.signal.side});
  // Trend picks count only when trend entries are enabled. A market and side found in both sources
  // appears twice, as the list is not deduplicated.
  if (config.enable_trend_entries) {
    for (const auto& [slug, pick] : picks) {
      keys.push_back({pick.bucket->snapshot.market_id, pick.side});
    }
  }
  return keys;
}

paper::EntryPlan main_entries(const Priced& priced, std::vector<paper::OrderCandidate> candidates,
                              paper::OpenBook& book, const FeeLookup& fee_of,
                              const config::Config& config) {
  // Leads from a candidate's market id back to its priced bucket, which the fee lookup needs. The
  // first bucket wins if an id repeats.
  std::map<std::string, const PricedBucket*, std::less<>> by_market;
  for (const PricedBucket& p : priced.buckets) by_market.emplace(p.snapshot.market_id, &p);
  const paper::FeeLookup candidate_fees =
      [&](const paper::OrderCandidate& c) -> const Result<clob::FeeDetails>& {
    // at() throws when a candidate's market is not among the priced buckets, so the candidates
    // must come from this `priced`. The lambda's explicit return type keeps the reference; a
    // deduced one would copy the result.
    return fee_of(*by_market.at(c.market_id));
  };
  return paper::plan_entries(std::move(candidates), book, candidate_fees, config);
}

std::vector<store::NewOrder> booked_orders(const paper::EntryPlan& plan) {
  std::vector<store::NewOrder> orders;
  for (std::size_t i = 0; i < plan.decisions.size(); ++i) {
    // Decisions and candidates are parallel lists, matched by index. A booked decision must carry
    // both its order and its fee, as they are dereferenced without a check.
    const paper::EntryDecision& d = plan.decisions[i];
    if (d.reason != paper::EntryReason::Booked) continue;
    const paper::FeeAdjustedOrder& a = *d.order;
    orders.push_back(
        store::new_order(plan.candidates[i], a.shares, a.usd, a.net_edge, *d.fee, a.entry_fee));
  }
  return orders;
}

std::vector<TrendEntry> main_trend_entries(const Priced& priced, const TrendPicks& picks,
                                           paper::OpenBook& book, const FeeLookup& fee_of,
                                           const config::Config& config, double cash_usd) {
  std::vector<TrendEntry> out;
  out.reserve(picks.size());
  for (const auto& [slug, pick] : picks) {
    const paper::OrderKey key{pick.bucket->snapshot.market_id, pick.side};
    // Duplicates and the event cap are tested first, so a refused pick needs no book or fee
    // lookup. Refusals are still reported, which gives one entry per pick.
    if (const auto refused = paper::entry_refusal(book, key, slug, config)) {
      TrendEntry& e = out.emplace_back();
      e.event_slug = slug;
      e.market_id = key.market_id;
      e.strength = pick.strength;
      e.reason = *refused == paper::EntryReason::Duplicate ? TrendReason::Duplicate
                                                           : TrendReason::EventCap;
      continue;
    }
    TrendEntry e = trend_entry(priced, pick, fee_of, cash_usd);
    // Exposure can be tested only now, because the stake and fee are not known until the fill is
    // computed.
    if (e.order && !paper::exposure_allows(book, e.order->usd, e.order->entry_fee, config)) {
      // The order is removed along with setting the reason, so callers can take a present order as
      // one to place.
      e.order.reset();
      e.reason = TrendReason::ExposureCap;
    }
    // Booked at once, fee included, so that the next pick is checked against a book that already
    // holds this one.
    if (e.order) paper::add_entry(book, key, slug, e.order->usd + e.order->entry_fee);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<EventTrend> trend_entries(const Priced& priced, const TrendPicks& picks,
                                      const FeeLookup& fee_of, double cash_usd) {
  std::vector<bool> priced_event(priced.events.size(), false);
  for (const PricedBucket& p : priced.buckets) priced_event[p.event] = true;
  std::vector<EventTrend> out;
  for (std::size_t i = 0; i < priced.events.size(); ++i) {
    // An event with no priced bucket is left out, while a priced event without a pick still gets a
    // row with no entry. That lets a reader tell "not priced" from "no trend".
    if (!priced_event[i]) continue;
    const std::string& slug = priced.events[i].slug;
    EventTrend& t = out.emplace_back();
    t.event_slug = slug;
    if (const auto pick = picks.find(slug); pick != picks.end()) {
      t.entry = trend_entry(priced, pick->second, fee_of, cash_usd);
    }
  }
  return out;
}

// ---- Exits ----

const char* as_str(ExitReason reason) {
  switch (reason) {
    case ExitReason::NotPriced:
      return "not_priced";
    case ExitReason::NoTrend:
      return "no_trend";
    case ExitReason::NotReversed:
      return "not_reversed";
    case ExitReason::NoBook:
      return "no_book";
    case ExitReason::FeeError:
      return "fee_error";
    case ExitReason::Closed:
      break;
  }
  return "closed";
}

// Returns one Exit per row, in row order, with either a close or the first reason against it. A
// row needs a priced bucket, trend metrics, a reversal against its side and a book to sell into,
// tested in that order.
std::vector<Exit> reversal_exits(std::span<const store::OpenOrder> rows, const Priced& priced,
                                 const TrendIndex& trends) {
  std::map<BucketKey, const PricedBucket*> by_bucket;
  for (const PricedBucket& p : priced.buckets) {
    by_bucket.emplace(BucketKey(p.snapshot.event_slug, p.snapshot.bucket), &p);
  }
  std::vector<Exit> out;
  out.reserve(rows.size());
  for (const store::OpenOrder& row : rows) {
    Exit& e = out.emplace_back();
    e.id = row.id;
    const auto priced_it = by_bucket.find({row.event_slug, row.bucket});
    if (priced_it == by_bucket.end()) {
      e.reason = ExitReason::NotPriced;
      continue;
    }
    const auto* m = metrics_of(trends, row.event_slug, row.bucket);
    if (!m) {
      e.reason = ExitReason::NoTrend;
      continue;
    }
    if (!trend::reversed(*m, row.side)) {
      e.reason = ExitReason::NotReversed;
      continue;
    }
    const auto view = paper::side_book(priced_it->second->book, row.side);
    if (!view) {
      e.reason = ExitReason::NoBook;
      continue;
    }
    // Uses the fee parameters stored with the order instead of looking them up again. A missing
    // rate becomes 0, for which taker_fee_usd returns a zero fee.
    const clob::FeeDetails fee{row.fee_rate.value_or(0.0), row.fee_exponent.value_or(1), false};
    auto exit_fee = fee.taker_fee_usd(row.shares, view->exit_price);
    if (!exit_fee) {
      e.reason = ExitReason::FeeError;
      e.why = exit_fee.error().message;
      continue;
    }
    e.reason = ExitReason::Closed;
    // The profit is before fees, with the exit fee kept in its own field: 100 shares bought for 40
    // and sold at 0.55 give 15.
    e.close = store::OrderClose{.exit_price = view->exit_price,
                                .pnl = row.shares * view->exit_price - row.usd,
                                .exit_fee = *exit_fee,
                                .reason = "trend_reversal"};
  }
  return out;
}

std::optional<store::OrderClose> knockout(const store::OpenOrder& order, gamma::ExtremeKind kind,
                                          double extreme) {
  // The whole stake is lost, so an order of 25 dollars closes with a profit of -25.
  if (!settlement::knocked_out(order.bucket, kind, order.side, extreme)) return std::nullopt;
  // A knocked-out position is worth nothing: it is closed at price 0 without exit fee.
  return store::OrderClose{
      .exit_price = 0.0, .pnl = -order.usd, .exit_fee = 0.0, .reason = "knockout"};
}

std::vector<EarlyExit> early_exits(std::span<const store::OpenOrder> orders,
                                   gamma::ExtremeKind kind, double extreme) {
  std::vector<EarlyExit> out;
  for (std::size_t i = 0; i < orders.size(); ++i) {
    // The stored number is the order's position in `orders`, not its id, so it is valid only
    // against that same span. Orders not knocked out are skipped.
    if (auto close = knockout(orders[i], kind, extreme)) out.push_back({i, std::move(*close)});
  }
  return out;
}

}  // namespace korrin::cycle
