// One scan cycle: the analysis and the outside requests first, then in one transaction the
// main strategy's paper orders and the cycle's funnel, the trend strategies in their own
// ledgers and the early exits of positions whose bucket has already lost.

#include "jobs/scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>

#include "jobs/analyze.h"
#include "jobs/scan_detail.h"
#include "korrin/json_text.h"
#include "korrin/log.h"
#include "korrin/metar.h"
#include "korrin/settlement.h"
#include "korrin/trend.h"

namespace korrin::driver {
namespace {

constexpr const char* kTarget = "korrin::driver";
using store::kExperimentMaxCycles;
using store::kShadowPolicy;
using store::kTrendExperiment;
// Reaches past the 180-minute trend horizon and its 20 minutes of tolerance.
constexpr std::int64_t kHistoryMinutes = 210;

std::string fixed(double value) { return fmt::format("{:.4f}", value); }

// What one cycle looks up at most once.
struct CycleState {
  std::map<std::string, Result<clob::FeeDetails>, std::less<>> fees;  // by market id
  // By station.
  std::map<std::string, Result<std::shared_ptr<const nlohmann::json>>, std::less<>> observations;
};

const Result<clob::FeeDetails>& market_fees(Context& context, CycleState& state,
                                            const gamma::BucketMarket& market) {
  auto it = state.fees.find(market.market_id);
  if (it == state.fees.end()) {
    it = state.fees.emplace(market.market_id, context.sources.fees(market)).first;
    if (!it->second) {
      log::warn(kTarget, "fee lookup failed",
                {{"market", market.market_id}, {"reason", it->second.error().message}});
      context.health.failed(Source::Fees, it->second.error().message);
    } else {
      context.health.ok(Source::Fees);
    }
  }
  return it->second;
}

// The probability of `side` from the YES probability.
double of_side(edge::Side side, double prob_yes) {
  return side == edge::Side::Yes ? prob_yes : 1.0 - prob_yes;
}
std::optional<double> of_side(edge::Side side, std::optional<double> prob_yes) {
  return prob_yes ? std::optional(of_side(side, *prob_yes)) : std::nullopt;
}

paper::OrderCandidate candidate_of(const Analysis& analysis, const PricedBucket& p) {
  const gamma::WeatherEvent& event = analysis.events[p.event];
  const edge::Side side = p.signal->side;
  paper::OrderCandidate c;
  c.event_slug = event.slug;
  c.market_id = p.snapshot.market_id;
  c.city = event.city;
  c.kind = p.snapshot.kind;
  c.target_date = p.snapshot.target_date;
  c.bucket = p.snapshot.bucket;
  c.signal = *p.signal;
  c.model_prob_corr = of_side(side, p.snapshot.model_prob_corr);
  c.model_prob_family = of_side(side, p.snapshot.model_prob_family);
  c.model_prob_family_corr = of_side(side, p.snapshot.model_prob_family_corr);
  c.forecast_batch_id = p.snapshot.forecast_batch_id;
  c.market_prob = of_side(side, p.market_prob);
  return c;
}

// The main strategy's book from the ledger before planning: its open paper orders (count per
// event, open stake) and which of `keys` already have an order in any status.
Result<paper::OpenBook> open_book(store::Store& store, const std::vector<paper::OrderKey>& keys) {
  paper::OpenBook book;
  auto stake = store.open_stake();
  if (!stake) return tl::unexpected(stake.error());
  book.stake = *stake;
  auto open = store.open_order_keys();
  if (!open) return tl::unexpected(open.error());
  for (const store::OpenOrderKey& key : *open) ++book.open_per_event[key.event_slug];
  for (const paper::OrderKey& key : keys) {
    auto ordered = store.has_order(key.market_id, key.side);
    if (!ordered) return tl::unexpected(ordered.error());
    if (*ordered) book.ordered.insert(key);
  }
  return book;
}

// The main strategy's orders of the cycle: the candidates decided under the caps (their
// fees looked up only for those that get that far), the funnel counted into `funnel`.
std::vector<store::NewOrder> plan_orders(Context& context, CycleState& state,
                                         const Analysis& analysis,
                                         const std::vector<const PricedBucket*>& by_market,
                                         std::vector<paper::OrderCandidate> candidates,
                                         paper::OpenBook& book, paper::PaperCycleSummary& funnel) {
  std::map<std::string, std::size_t, std::less<>> index;  // market id -> priced bucket
  for (std::size_t i = 0; i < by_market.size(); ++i)
    index.emplace(by_market[i]->snapshot.market_id, i);
  const paper::FeeLookup fee_of =
      [&](const paper::OrderCandidate& c) -> const Result<clob::FeeDetails>& {
    const PricedBucket& p = *by_market[index.at(c.market_id)];
    return market_fees(context, state, analysis.events[p.event].buckets[p.bucket]);
  };
  const paper::EntryPlan plan =
      paper::plan_entries(std::move(candidates), book, fee_of, context.config);
  funnel = plan.funnel;
  std::vector<store::NewOrder> orders;
  for (std::size_t i = 0; i < plan.decisions.size(); ++i) {
    const paper::OrderCandidate& c = plan.candidates[i];
    const paper::EntryDecision& d = plan.decisions[i];
    if (!d.why.empty()) {
      log::warn(kTarget, "taker fee cannot be computed; candidate refused",
                {{"market", c.market_id}, {"reason", d.why}});
    }
    if (d.reason != paper::EntryReason::Booked) continue;
    const paper::FeeAdjustedOrder& a = *d.order;
    orders.push_back(store::new_order(c, a.shares, a.usd, a.net_edge, *d.fee, a.entry_fee));
  }
  return orders;
}

// ---- Trends ----

// The strongest trending bucket of an event priced this cycle.
struct TrendPick {
  const PricedBucket* bucket = nullptr;
  edge::Side side = edge::Side::Yes;
  double strength = 0.0;
};

// Trend metrics per (event slug, bucket label) of the buckets priced this cycle.
using TrendIndex = std::map<std::pair<std::string, std::string>, trend::TrendMetrics>;

// The metrics of every priced bucket from its ledger history with this cycle's quote at `now`.
TrendIndex trend_index(const Analysis& analysis, const store::PriceHistory& history,
                       clock::WallTime now) {
  TrendIndex out;
  std::vector<trend::PricePoint> points;
  for (const PricedBucket& p : analysis.priced) {
    const auto& s = p.snapshot;
    std::pair key{s.event_slug, s.bucket};
    const auto it = history.find(key);
    points.clear();
    if (it != history.end()) points = it->second;
    if (s.reference_bid && s.reference_ask) {
      const double bid = *s.reference_bid, ask = *s.reference_ask;
      if (0.0 < bid && bid < ask && ask < 1.0) points.push_back({now, (bid + ask) / 2.0});
    }
    if (points.empty()) continue;
    if (const auto m = trend::metrics(points)) out.try_emplace(std::move(key), *m);
  }
  return out;
}

const trend::TrendMetrics* metrics_of(const TrendIndex& trends, const std::string& slug,
                                      const std::string& bucket) {
  const auto it = trends.find({slug, bucket});
  return it == trends.end() ? nullptr : &it->second;
}

// Per priced event (by slug): the bucket with an entry side and the largest strength; the
// first in bucket order on a tie. A market that no longer trades is never picked.
std::map<std::string, TrendPick, std::less<>> trend_picks(const Analysis& analysis,
                                                          const TrendIndex& trends) {
  std::map<std::string, TrendPick, std::less<>> picks;
  for (const PricedBucket& p : analysis.priced) {
    if (!analysis.events[p.event].buckets[p.bucket].tradable()) continue;
    const auto* m = metrics_of(trends, p.snapshot.event_slug, p.snapshot.bucket);
    if (!m) continue;
    const auto side = trend::entry_side(*m);
    if (!side) continue;
    auto [it, fresh] = picks.try_emplace(p.snapshot.event_slug, TrendPick{&p, *side, m->strength});
    if (!fresh && m->strength > it->second.strength) it->second = TrendPick{&p, *side, m->strength};
  }
  return picks;
}

// A fixed-cash trend entry on the pick, or absent (logged) when the book, the fee or the
// fill does not allow it.
std::optional<store::NewShadowOrder> trend_order(Context& context, CycleState& state,
                                                 const Analysis& analysis, const TrendPick& pick) {
  const PricedBucket& p = *pick.bucket;
  const gamma::BucketMarket& market = analysis.events[p.event].buckets[p.bucket];
  const auto view = paper::side_book(p.book, pick.side);
  if (!view) return std::nullopt;
  const auto& fee = market_fees(context, state, market);
  if (!fee) return std::nullopt;
  auto fill = paper::fixed_cash_fill(view->entry_price, view->entry_size, *fee,
                                     context.settings.trend_cash_usd);
  if (!fill) {
    log::warn(kTarget, "taker fee cannot be computed; trend entry refused",
              {{"market", market.market_id}, {"reason", fill.error().message}});
    return std::nullopt;
  }
  if (!*fill || !((*fill)->shares > 0.0)) return std::nullopt;
  const paper::FixedCashFill& f = **fill;
  store::NewShadowOrder o;
  o.event_slug = p.snapshot.event_slug;
  o.market_id = market.market_id;
  o.city = p.snapshot.city;
  o.kind = p.snapshot.kind;
  o.target_date = p.snapshot.target_date;
  o.bucket = p.snapshot.bucket;
  o.side = pick.side;
  o.price = view->entry_price;
  o.shares = f.shares;
  o.usd = f.usd;
  o.model_prob = of_side(pick.side, p.prob_yes);
  o.model_prob_corr = of_side(pick.side, p.snapshot.model_prob_corr);
  o.market_prob = of_side(pick.side, p.market_prob);
  o.edge = o.model_prob - o.price;
  o.net_edge = o.model_prob - (f.usd + f.entry_fee) / f.shares;
  o.fee_rate = fee->rate;
  o.fee_exponent = fee->exponent;
  o.entry_fee = f.entry_fee;
  o.signal_value = pick.strength;
  return o;
}

// The paper order of a trend entry of the main strategy.
store::NewOrder main_trend_order(const store::NewShadowOrder& o, const PricedBucket& p,
                                 edge::Side side) {
  store::NewOrder order;
  order.event_slug = o.event_slug;
  order.market_id = o.market_id;
  order.city = o.city;
  order.kind = o.kind;
  order.target_date = o.target_date;
  order.bucket = o.bucket;
  order.side = o.side;
  order.price = o.price;
  order.shares = o.shares;
  order.usd = o.usd;
  order.model_prob = o.model_prob;
  order.edge = o.edge;
  order.model_prob_corr = o.model_prob_corr;
  order.model_prob_family = of_side(side, p.snapshot.model_prob_family);
  order.model_prob_family_corr = of_side(side, p.snapshot.model_prob_family_corr);
  order.forecast_batch_id = p.snapshot.forecast_batch_id;
  order.market_prob = o.market_prob;
  order.net_edge = o.net_edge;
  order.fee_rate = o.fee_rate;
  order.fee_exponent = o.fee_exponent;
  order.entry_fee = o.entry_fee;
  return order;
}

// Exit of a held trend position at the side's current exit price: (exit price, gross pnl,
// exit fee); absent when the bucket has no usable book this cycle.
struct ExitFigures {
  double price = 0.0;
  double pnl = 0.0;
  double fee = 0.0;
};
std::optional<ExitFigures> trend_exit(const PricedBucket& p, edge::Side side, double shares,
                                      double usd, double fee_rate, std::int64_t fee_exponent) {
  const auto view = paper::side_book(p.book, side);
  if (!view) return std::nullopt;
  const clob::FeeDetails fee{fee_rate, fee_exponent, false};
  auto exit_fee = fee.taker_fee_usd(shares, view->exit_price);
  if (!exit_fee) {
    log::warn(kTarget, "exit fee cannot be computed; exit postponed",
              {{"reason", exit_fee.error().message}});
    return std::nullopt;
  }
  return ExitFigures{view->exit_price, shares * view->exit_price - usd, *exit_fee};
}

const PricedBucket* priced_of(
    const std::map<std::pair<std::string, std::string>, const PricedBucket*>& by_bucket,
    const std::string& slug, const std::string& bucket) {
  const auto it = by_bucket.find({slug, bucket});
  return it == by_bucket.end() ? nullptr : it->second;
}

using BucketIndex = std::map<std::pair<std::string, std::string>, const PricedBucket*>;

// Closes, through `close`, every open trend position whose trend has reversed and whose
// bucket has a usable book this cycle; returns how many it closed.
template <typename Row, typename Close>
Result<std::uint64_t> reversal_exits(const std::vector<Row>& rows, const TrendIndex& trends,
                                     const BucketIndex& by_bucket, Close close) {
  std::uint64_t closed_count = 0;
  for (const Row& row : rows) {
    const PricedBucket* p = priced_of(by_bucket, row.event_slug, row.bucket);
    const auto* m = metrics_of(trends, row.event_slug, row.bucket);
    if (p == nullptr || !m || !trend::reversed(*m, row.side)) continue;
    const auto exit = trend_exit(*p, row.side, row.shares, row.usd, row.fee_rate.value_or(0.0),
                                 row.fee_exponent.value_or(1));
    if (!exit) continue;
    Result<bool> closed = close(row.id, *exit);
    if (!closed) return tl::unexpected(closed.error());
    if (*closed) ++closed_count;
  }
  return closed_count;
}

Result<void> trend_strategies(Context& context, CycleState& state, const Analysis& analysis,
                              const TrendIndex& trends, const BucketIndex& by_bucket,
                              const std::map<std::string, TrendPick, std::less<>>& picks,
                              ScanReport& report) {
  store::Store& store = context.store;
  // Exits first: a reversed position closes before any entry of the cycle.
  auto shadows = store.open_shadow_orders_by_policy(kShadowPolicy);
  if (!shadows) return tl::unexpected(shadows.error());
  auto shadow_exits =
      reversal_exits(*shadows, trends, by_bucket, [&](std::int64_t id, const ExitFigures& e) {
        return store.close_shadow_order(
            id,
            {.exit_price = e.price, .pnl = e.pnl, .exit_fee = e.fee, .reason = "trend_reversal"});
      });
  if (!shadow_exits) return tl::unexpected(shadow_exits.error());
  report.shadow_exits += *shadow_exits;
  auto experiments = store.open_experiment_orders(kTrendExperiment);
  if (!experiments) return tl::unexpected(experiments.error());
  auto experiment_exits =
      reversal_exits(*experiments, trends, by_bucket, [&](std::int64_t id, const ExitFigures& e) {
        return store.close_experiment_order(
            id,
            {.exit_price = e.price, .pnl = e.pnl, .exit_fee = e.fee, .reason = "trend_reversal"});
      });
  if (!experiment_exits) return tl::unexpected(experiment_exits.error());
  report.experiment_exits += *experiment_exits;
  // Entries, then the experiment's re-arm observation of every priced event.
  for (std::size_t i = 0; i < analysis.events.size(); ++i) {
    if (!analysis.priced_event[i]) continue;
    const std::string& slug = analysis.events[i].slug;
    const auto pick = picks.find(slug);
    const bool has_signal = pick != picks.end();
    if (has_signal) {
      if (auto order = trend_order(context, state, analysis, pick->second)) {
        auto shadow = store.insert_shadow_order(kShadowPolicy, *order);
        if (!shadow) return tl::unexpected(shadow.error());
        if (*shadow) ++report.shadow_entries;
        auto cycle = store.insert_experiment_order(kTrendExperiment, kExperimentMaxCycles, *order);
        if (!cycle) return tl::unexpected(cycle.error());
        if (*cycle) ++report.experiment_entries;
      }
    }
    auto observed = store.observe_experiment_rearm(kTrendExperiment, slug, has_signal,
                                                   context.settings.rearm_quiet_min);
    if (!observed) return tl::unexpected(observed.error());
  }
  return {};
}

// ---- Early exits ----

// The running extreme of the event's local target day from the station's observations, in
// degrees Celsius; absent before the day has begun or without usable reports.
std::optional<double> running_extreme(Context& context, CycleState& state,
                                      const gamma::WeatherEvent& event) {
  if (!event.station_code) return std::nullopt;
  const auto station = context.stations.find(*event.station_code);
  if (!station || (*station)->zone == nullptr) return std::nullopt;
  if (detail::local_today(**station) < event.target_date) return std::nullopt;
  auto it = state.observations.find((*station)->code);
  if (it == state.observations.end()) {
    Result<std::shared_ptr<const nlohmann::json>> body =
        context.sources.observations_read(**station).and_then([&](const Body& read) {
          return body_json(read, "observations of " + (*station)->code);
        });
    if (!body) {
      log::warn(kTarget, "observations unavailable; early exits postponed",
                {{"station", (*station)->code}, {"reason", body.error().message}});
      context.health.failed(Source::Observations, body.error().message);
    } else {
      context.health.ok(Source::Observations);
    }
    it = state.observations.emplace((*station)->code, std::move(body)).first;
  }
  if (!it->second) return std::nullopt;
  return metar::extreme_from_obs(**it->second, *(*station)->zone, event.target_date, event.kind);
}

// Whether the observed running extreme has already settled the bucket against a side stored
// as text; a row with any other side text is left alone.
// Closes an open order of any ledger; true when it was still open. Paper orders keep no
// reason.
Result<bool> close_order(store::Store& store, const store::OpenOrder& order,
                         const store::OrderClose& close) {
  switch (order.ledger) {
    case store::Ledger::Paper:
      if (auto r = store.close_order(order.id, close.exit_price, close.pnl, close.exit_fee); !r) {
        return tl::unexpected(r.error());
      }
      return true;
    case store::Ledger::Shadow:
      return store.close_shadow_order(order.id, close);
    case store::Ledger::Experiment:
      return store.close_experiment_order(order.id, close);
  }
  return false;
}

// The running extreme of every listed event that holds an open position in some ledger and
// whose day has begun: read (and fetched) before the write scope.
using Extremes = std::vector<std::pair<const gamma::WeatherEvent*, double>>;

Result<Extremes> running_extremes(Context& context, CycleState& state, const Analysis& analysis) {
  auto slugs = context.store.open_order_slugs();
  if (!slugs) return tl::unexpected(slugs.error());
  const std::set<std::string> open(slugs->begin(), slugs->end());
  Extremes out;
  for (const gamma::WeatherEvent& event : analysis.events) {
    if (!open.contains(event.slug)) continue;
    if (const auto extreme = running_extreme(context, state, event)) {
      out.emplace_back(&event, *extreme);
    }
  }
  return out;
}

Result<void> early_exits(Context& context, const Extremes& extremes, ScanReport& report) {
  for (const auto& [event_ptr, extreme] : extremes) {
    const gamma::WeatherEvent& event = *event_ptr;
    auto orders = context.store.open_orders_for_event(event.slug);
    if (!orders) return tl::unexpected(orders.error());
    for (const store::OpenOrder& order : *orders) {
      if (!settlement::knocked_out(order.bucket, event.kind, order.side, extreme)) continue;
      // A knocked-out position is worth nothing: it is closed at price 0 without exit fee.
      auto closed = close_order(
          context.store, order,
          {.exit_price = 0.0, .pnl = -order.usd, .exit_fee = 0.0, .reason = "knockout"});
      if (!closed) return tl::unexpected(closed.error());
      if (!*closed) continue;
      ++report.early_exits;
      if (order.ledger == store::Ledger::Paper) {
        log::info(kTarget, "knockout exit",
                  {{"event", event.slug},
                   {"bucket", order.bucket},
                   {"side", edge::as_str(order.side)},
                   {"extreme", fixed(extreme)}});
      }
    }
  }
  return {};
}

Error ledger_error(const Error& e, const char* what) { return e.with_context(what); }

// The main strategy's orders of the cycle: the ranked candidates decided under the caps,
// then, when enabled, one trend entry per picked event under the same caps and duplicate
// rule. Counts the funnel and the trend entries into `report`; fails on a ledger error.
Result<std::vector<store::NewOrder>> main_orders(
    Context& context, CycleState& state, const Analysis& analysis,
    const std::vector<const PricedBucket*>& by_market,
    std::vector<paper::OrderCandidate> candidates,
    const std::map<std::string, TrendPick, std::less<>>& picks, ScanReport& report) {
  const config::Config& config = context.config;
  std::vector<paper::OrderKey> keys;
  for (const paper::OrderCandidate& c : candidates) keys.push_back({c.market_id, c.signal.side});
  if (config.enable_trend_entries) {
    for (const auto& [slug, pick] : picks) {
      keys.push_back({pick.bucket->snapshot.market_id, pick.side});
    }
  }
  auto book = open_book(context.store, keys);
  if (!book) return tl::unexpected(ledger_error(book.error(), "reading the paper orders"));
  std::vector<store::NewOrder> orders =
      plan_orders(context, state, analysis, by_market, std::move(candidates), *book, report.funnel);
  if (!config.enable_trend_entries) return orders;
  for (const auto& [slug, pick] : picks) {
    const paper::OrderKey key{pick.bucket->snapshot.market_id, pick.side};
    if (paper::entry_refusal(*book, key, slug, config)) continue;
    const auto entry = trend_order(context, state, analysis, pick);
    if (!entry || !paper::exposure_allows(*book, entry->usd, entry->entry_fee, config)) continue;
    orders.push_back(main_trend_order(*entry, *pick.bucket, pick.side));
    paper::add_entry(*book, key, slug, entry->usd + entry->entry_fee);
    ++report.trend_entries;
  }
  return orders;
}

// "same day" -> "skipped_same_day": a log field's name.
std::string skip_field(SkipReason reason) {
  std::string name = std::string("skipped_") + as_str(reason);
  std::replace(name.begin(), name.end(), ' ', '_');
  return name;
}

void log_cycle(const ScanReport& report) {
  const paper::PaperCycleSummary& funnel = report.funnel;
  std::vector<log::Field> fields{{"listed", std::to_string(report.events_listed)},
                                 {"priced", std::to_string(report.events_priced)},
                                 {"skipped", std::to_string(report.events_skipped)}};
  for (std::size_t r = 0; r < kSkipReasons; ++r) {
    if (report.skips[r] == 0) continue;
    fields.push_back({skip_field(static_cast<SkipReason>(r)), std::to_string(report.skips[r])});
  }
  if (report.entries_unreadable > 0) {
    fields.push_back({"unreadable_entries", std::to_string(report.entries_unreadable)});
  }
  const std::pair<const char*, std::uint64_t> counts[] = {
      {"snapshots", report.snapshots},
      {"candidates", funnel.candidate_count},
      {"new_orders", funnel.new_orders},
      {"shadow_entries", report.shadow_entries},
      {"shadow_exits", report.shadow_exits},
      {"experiment_entries", report.experiment_entries},
      {"experiment_exits", report.experiment_exits},
      {"trend_entries", report.trend_entries},
      {"early_exits", report.early_exits}};
  for (const auto& [name, value] : counts) fields.push_back({name, std::to_string(value)});
  log::info(kTarget, "scan cycle", std::move(fields));
}

// The scan cycle; its source health is left in the context when it ends early.
Result<ScanReport> run_cycle(Context& context) {
  store::Store& store = context.store;
  auto analysis = analyze(context, true);
  if (!analysis) return tl::unexpected(analysis.error());
  ScanReport report;
  report.events_listed = analysis->listed;
  report.events_skipped = analysis->skipped;
  for (const SkippedEvent& skip : analysis->skips)
    ++report.skips[static_cast<std::size_t>(skip.reason)];
  report.entries_unreadable = analysis->unreadable;
  for (const bool priced : analysis->priced_event) report.events_priced += priced ? 1 : 0;
  report.snapshots = analysis->priced.size();
  report.failure = forecast_outage(*analysis);
  CycleState state;

  // The price history as of now: the ledger's recent snapshots (kept between cycles, only
  // the rows written since the last cycle are read) and this cycle's quotes.
  ScanMemory& memory = context.memory;
  auto last_id =
      store.extend_price_history(memory.history, memory.last_snapshot_id, kHistoryMinutes);
  if (!last_id) {
    return tl::unexpected(ledger_error(last_id.error(), "reading the price history"));
  }
  memory.last_snapshot_id = *last_id;
  const TrendIndex trends = trend_index(*analysis, memory.history, clock::utc_now());
  BucketIndex by_bucket;
  std::vector<const PricedBucket*> by_market;
  std::vector<paper::OrderCandidate> candidates;
  for (const PricedBucket& p : analysis->priced) {
    by_bucket.emplace(std::pair(p.snapshot.event_slug, p.snapshot.bucket), &p);
    by_market.push_back(&p);
    if (p.signal) candidates.push_back(candidate_of(*analysis, p));
  }
  const auto picks = trend_picks(*analysis, trends);

  // The main strategy: ranked candidates under the caps, decided before the write scope so
  // that no outside request runs while the ledger is locked.
  auto orders =
      main_orders(context, state, *analysis, by_market, std::move(candidates), picks, report);
  if (!orders) return tl::unexpected(orders.error());

  // Outside requests before the write scope, so that none runs while the ledger is locked:
  // the fees of the trend picks and the observations of events with open positions.
  for (const auto& [slug, pick] : picks) {
    const PricedBucket& p = *pick.bucket;
    (void)market_fees(context, state, analysis->events[p.event].buckets[p.bucket]);
  }
  auto extremes = running_extremes(context, state, *analysis);
  if (!extremes) return tl::unexpected(ledger_error(extremes.error(), "reading open positions"));

  // Everything the cycle writes, all or nothing: snapshots, orders, the funnel, the trend
  // strategies' entries and exits, and the early exits.
  auto scope = store.begin();
  if (!scope) return tl::unexpected(ledger_error(scope.error(), "cannot lock the ledger"));
  for (const PricedBucket& p : analysis->priced) {
    if (auto r = store.insert_snapshot(p.snapshot); !r) {
      return tl::unexpected(ledger_error(r.error(), "writing snapshots"));
    }
  }
  for (const store::NewOrder& order : *orders) {
    if (auto r = store.insert_order(order); !r) {
      return tl::unexpected(ledger_error(r.error(), "booking paper orders"));
    }
  }
  report.funnel.ts = store::Store::now();
  if (auto r = store.insert_paper_cycle(report.funnel); !r) {
    return tl::unexpected(ledger_error(r.error(), "writing the cycle"));
  }
  if (auto r = trend_strategies(context, state, *analysis, trends, by_bucket, picks, report); !r) {
    return tl::unexpected(ledger_error(r.error(), "trend strategies"));
  }
  if (auto r = early_exits(context, *extremes, report); !r) {
    return tl::unexpected(ledger_error(r.error(), "early exits"));
  }
  if (auto r = context.health.write(store); !r) {
    return tl::unexpected(ledger_error(r.error(), "writing the source health"));
  }
  if (auto r = scope->commit(); !r) {
    return tl::unexpected(ledger_error(r.error(), "committing the scan"));
  }
  context.health.clear();
  log_cycle(report);
  return report;
}

}  // namespace

const char* as_str(SkipReason reason) {
  switch (reason) {
    case SkipReason::Closed:
      return "closed";
    case SkipReason::CityFilter:
      return "city filter";
    case SkipReason::Liquidity:
      return "liquidity";
    case SkipReason::NoStation:
      return "no station";
    case SkipReason::UnknownStation:
      return "station not in table";
    case SkipReason::NoTimeZone:
      return "station without time zone";
    case SkipReason::SameDay:
      return "same day";
    case SkipReason::NoForecast:
      return "no forecast";
    case SkipReason::Unreadable:
      return "unreadable";
    case SkipReason::ModelMissing:
      return "required model missing";
    case SkipReason::NoPriceableBucket:
      return "no priceable bucket";
  }
  return "unknown";
}

bool is_source_failure(SkipReason reason) {
  return reason == SkipReason::NoForecast || reason == SkipReason::Unreadable ||
         reason == SkipReason::ModelMissing;
}

std::string format_skips(const SkipCounts& skips) {
  std::string out;
  for (std::size_t r = 0; r < kSkipReasons; ++r) {
    if (skips[r] == 0) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", as_str(static_cast<SkipReason>(r)), skips[r]);
  }
  return out;
}

Result<ScanReport> scan_cycle(Context& context) {
  auto report = run_cycle(context);
  // A cycle that ended early still met its sources: a listing that could not be read is
  // the failure the dashboard should show. A stopped cycle writes nothing.
  if (!report && context.stop.stop_requested()) return report;
  write_health(context.health, context.store);
  return report;
}

Result<ScanReport> scan_outcome(Result<ScanReport> report) {
  if (report && report->failure) return tl::unexpected(*report->failure);
  return report;
}

std::string format_scan_report(const ScanReport& r) {
  std::string line =
      fmt::format("priced {} of {} events", r.events_priced, r.events_priced + r.events_skipped);
  if (r.events_skipped > 0)
    line += fmt::format(" ({} skipped: {})", r.events_skipped, format_skips(r.skips));
  line +=
      fmt::format(", {} {}, {} new {}", r.snapshots, r.snapshots == 1 ? "snapshot" : "snapshots",
                  r.funnel.new_orders, r.funnel.new_orders == 1 ? "order" : "orders");
  return line;
}

}  // namespace korrin::driver
