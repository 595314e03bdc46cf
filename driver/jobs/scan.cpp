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
#include "korrin/cycle.h"
#include "korrin/json_text.h"
#include "korrin/log.h"
#include "korrin/metar.h"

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

// The fee lookup the cycle's decisions ask through: each market once, its failure logged and
// noted in the source health at the first ask.
cycle::FeeLookup fee_lookup(Context& context, CycleState& state, const cycle::Priced& priced) {
  return [&context, &state, priced](const PricedBucket& p) -> const Result<clob::FeeDetails>& {
    return market_fees(context, state, priced.events[p.event].buckets[p.bucket]);
  };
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

// A trend entry refused because its taker fee cannot be computed is worth a warning.
void log_trend_entry(const cycle::TrendEntry& entry) {
  if (entry.reason != cycle::TrendReason::FeeError) return;
  log::warn(kTarget, "taker fee cannot be computed; trend entry refused",
            {{"market", entry.market_id}, {"reason", entry.why}});
}

// ---- Trends ----

// Closes, through `close`, every open trend position the cycle decides to exit; returns how
// many it closed.
template <typename Close>
Result<std::uint64_t> close_exits(const std::vector<store::OpenOrder>& rows,
                                  const cycle::Priced& priced, const cycle::TrendIndex& trends,
                                  Close close) {
  std::uint64_t closed_count = 0;
  for (const cycle::Exit& exit : cycle::reversal_exits(rows, priced, trends)) {
    if (exit.reason == cycle::ExitReason::FeeError) {
      log::warn(kTarget, "exit fee cannot be computed; exit postponed", {{"reason", exit.why}});
    }
    if (!exit.close) continue;
    Result<bool> closed = close(exit.id, *exit.close);
    if (!closed) return tl::unexpected(closed.error());
    if (*closed) ++closed_count;
  }
  return closed_count;
}

Result<void> trend_strategies(Context& context, const cycle::Priced& priced,
                              const cycle::FeeLookup& fee_of, const cycle::TrendIndex& trends,
                              const cycle::TrendPicks& picks, ScanReport& report) {
  store::Store& store = context.store;
  // Exits first: a reversed position closes before any entry of the cycle.
  auto shadows = store.open_shadow_orders_by_policy(kShadowPolicy);
  if (!shadows) return tl::unexpected(shadows.error());
  auto shadow_exits =
      close_exits(*shadows, priced, trends, [&](std::int64_t id, const store::OrderClose& close) {
        return store.close_shadow_order(id, close);
      });
  if (!shadow_exits) return tl::unexpected(shadow_exits.error());
  report.shadow_exits += *shadow_exits;
  auto experiments = store.open_experiment_orders(kTrendExperiment);
  if (!experiments) return tl::unexpected(experiments.error());
  auto experiment_exits = close_exits(*experiments, priced, trends,
                                      [&](std::int64_t id, const store::OrderClose& close) {
                                        return store.close_experiment_order(id, close);
                                      });
  if (!experiment_exits) return tl::unexpected(experiment_exits.error());
  report.experiment_exits += *experiment_exits;
  // Entries, then the experiment's re-arm observation of every priced event.
  for (const cycle::EventTrend& t :
       cycle::trend_entries(priced, picks, fee_of, context.settings.trend_cash_usd)) {
    if (t.entry) log_trend_entry(*t.entry);
    if (t.entry && t.entry->order) {
      const store::NewShadowOrder order = cycle::shadow_order(*t.entry->order, t.entry->strength);
      auto shadow = store.insert_shadow_order(kShadowPolicy, order);
      if (!shadow) return tl::unexpected(shadow.error());
      if (*shadow) ++report.shadow_entries;
      auto cycle = store.insert_experiment_order(kTrendExperiment, kExperimentMaxCycles, order);
      if (!cycle) return tl::unexpected(cycle.error());
      if (*cycle) ++report.experiment_entries;
    }
    auto observed = store.observe_experiment_rearm(
        kTrendExperiment, t.event_slug, t.entry.has_value(), context.settings.rearm_quiet_min);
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
        context.sources.observations(**station).and_then([&](const Body& read) {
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
    case store::Ledger::Maker:  // open_orders_for_event gives no maker quote
      break;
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
    for (const cycle::EarlyExit& exit : cycle::early_exits(*orders, event.kind, extreme)) {
      const store::OpenOrder& order = (*orders)[exit.order];
      auto closed = close_order(context.store, order, exit.close);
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
Result<std::vector<store::NewOrder>> main_orders(Context& context, const cycle::Priced& priced,
                                                 const cycle::FeeLookup& fee_of,
                                                 const cycle::TrendPicks& picks,
                                                 ScanReport& report) {
  const config::Config& config = context.config;
  std::vector<paper::OrderCandidate> candidates = cycle::candidates(priced);
  auto book = open_book(context.store, cycle::order_keys(candidates, picks, config));
  if (!book) return tl::unexpected(ledger_error(book.error(), "reading the paper orders"));
  const paper::EntryPlan plan =
      cycle::main_entries(priced, std::move(candidates), *book, fee_of, config);
  report.funnel = plan.funnel;
  for (std::size_t i = 0; i < plan.decisions.size(); ++i) {
    const paper::EntryDecision& d = plan.decisions[i];
    if (d.why.empty()) continue;
    log::warn(kTarget, "taker fee cannot be computed; candidate refused",
              {{"market", plan.candidates[i].market_id}, {"reason", d.why}});
  }
  std::vector<store::NewOrder> orders = cycle::booked_orders(plan);
  if (!config.enable_trend_entries) return orders;
  for (cycle::TrendEntry& entry : cycle::main_trend_entries(priced, picks, *book, fee_of, config,
                                                            context.settings.trend_cash_usd)) {
    log_trend_entry(entry);
    if (!entry.order) continue;
    orders.push_back(std::move(*entry.order));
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
  const paper::Funnel& funnel = report.funnel;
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

// Stores the analysis's new forecast batches, in their order, and gives the snapshots and
// orders priced on them the batch's id in place of its placeholder; returns the ids.
Result<std::vector<std::int64_t>> store_new_batches(store::Store& store, Analysis& analysis,
                                                    std::vector<store::NewOrder>& orders) {
  std::vector<std::int64_t> ids;
  for (const NewForecastBatch& b : analysis.new_batches) {
    auto id =
        store.insert_forecast_batch(b.station, detail::date_text(b.date), b.kind, b.ensembles);
    if (!id) return tl::unexpected(id.error());
    ids.push_back(*id);
  }
  const auto resolve = [&](std::optional<std::int64_t>& id) {
    if (id && *id < 0) id = ids[static_cast<std::size_t>(-*id - 1)];
  };
  for (PricedBucket& p : analysis.priced) resolve(p.snapshot.forecast_batch_id);
  for (store::NewOrder& order : orders) resolve(order.forecast_batch_id);
  return ids;
}

// The counts of the analysis that open the cycle's report: events listed, priced and
// skipped (by reason), unreadable entries, snapshots, and a forecast outage.
ScanReport analysis_report(const Analysis& analysis) {
  ScanReport report;
  report.events_listed = analysis.listed;
  report.events_skipped = analysis.skipped;
  for (const SkippedEvent& skip : analysis.skips)
    ++report.skips[static_cast<std::size_t>(skip.reason)];
  report.entries_unreadable = analysis.unreadable;
  for (const bool priced : analysis.priced_event) report.events_priced += priced ? 1 : 0;
  report.snapshots = analysis.priced.size();
  report.failure = forecast_outage(analysis);
  return report;
}

// Brings the price history kept between cycles up to now: only the ledger's rows written
// since the last cycle are read.
Result<void> extend_history(store::Store& store, ScanMemory& memory) {
  auto last_id =
      store.extend_price_history(memory.history, memory.last_snapshot_id, kHistoryMinutes);
  if (!last_id) {
    return tl::unexpected(ledger_error(last_id.error(), "reading the price history"));
  }
  memory.last_snapshot_id = *last_id;
  return {};
}

// The main strategy's share of the cycle's writes, inside its write scope and in this
// order: the new forecast batches, the snapshots, the paper orders and the funnel. Returns
// the batches' ids, which the cache learns only once the scope commits.
Result<std::vector<std::int64_t>> write_main(store::Store& store, Analysis& analysis,
                                             std::vector<store::NewOrder>& orders,
                                             const paper::Funnel& funnel) {
  auto batch_ids = store_new_batches(store, analysis, orders);
  if (!batch_ids) return tl::unexpected(ledger_error(batch_ids.error(), "writing forecasts"));
  for (const PricedBucket& p : analysis.priced) {
    if (auto r = store.insert_snapshot(p.snapshot); !r) {
      return tl::unexpected(ledger_error(r.error(), "writing snapshots"));
    }
  }
  for (const store::NewOrder& order : orders) {
    if (auto r = store.insert_order(order); !r) {
      return tl::unexpected(ledger_error(r.error(), "booking paper orders"));
    }
  }
  if (auto r = store.insert_paper_cycle(funnel); !r) {
    return tl::unexpected(ledger_error(r.error(), "writing the cycle"));
  }
  return batch_ids;
}

// The scan cycle; its source health is left in the context when it ends early.
Result<ScanReport> run_cycle(Context& context) {
  store::Store& store = context.store;
  auto analysis = analyze(context, true);
  if (!analysis) return tl::unexpected(analysis.error());
  ScanReport report = analysis_report(*analysis);
  CycleState state;

  // The price history as of now: the ledger's recent snapshots and this cycle's quotes.
  ScanMemory& memory = context.memory;
  if (auto extended = extend_history(store, memory); !extended)
    return tl::unexpected(extended.error());
  const cycle::Priced priced{analysis->events, analysis->priced};
  const cycle::TrendIndex trends =
      cycle::trend_index(analysis->priced, memory.history, clock::utc_now());
  const cycle::TrendPicks picks = cycle::trend_picks(priced, trends);
  const cycle::FeeLookup fee_of = fee_lookup(context, state, priced);

  // The main strategy: ranked candidates under the caps, decided before the write scope so
  // that no outside request runs while the ledger is locked.
  auto orders = main_orders(context, priced, fee_of, picks, report);
  if (!orders) return tl::unexpected(orders.error());

  // Outside requests before the write scope, so that none runs while the ledger is locked:
  // the fees of the trend picks and the observations of events with open positions.
  for (const auto& [slug, pick] : picks) (void)fee_of(*pick.bucket);
  auto extremes = running_extremes(context, state, *analysis);
  if (!extremes) return tl::unexpected(ledger_error(extremes.error(), "reading open positions"));

  // Everything the cycle writes, all or nothing: snapshots, orders, the funnel, the trend
  // strategies' entries and exits, and the early exits.
  auto scope = store.begin();
  if (!scope) return tl::unexpected(ledger_error(scope.error(), "cannot lock the ledger"));
  auto batch_ids = write_main(store, *analysis, *orders, report.funnel);
  if (!batch_ids) return tl::unexpected(batch_ids.error());
  if (auto r = trend_strategies(context, priced, fee_of, trends, picks, report); !r) {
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
  for (std::size_t k = 0; k < batch_ids->size(); ++k) {
    const NewForecastBatch& b = analysis->new_batches[k];
    context.cache.set_batch_id(b.station, b.date, b.kind, (*batch_ids)[k]);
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
