/*
 * Gathers the ledger rows that explain one order and finds the scan cycle it belongs to. Both
 * order_cycle and gather_order first load the order, then pick its cycle from the order's time;
 * gather_order goes on to read the cycle's snapshots and paper orders, then the forecast batch
 * with its ensembles and biases. Later reads depend on earlier ones, as the cycle sets the time
 * window and the order or a snapshot names the batch. A store error ends the call, while a missing
 * cycle or batch leaves its fields empty and still succeeds.
 */
#include "jobs/explain_reader.h"

#include <date/date.h>
#include <fmt/format.h>

#include <cstdio>

namespace korrin::driver {
namespace {

// Reads order `id` of `ledger` into `in` (a maker quote with its snapshot); false when the
// ledger has no such order.
Result<bool> load_order(store::Store& store, store::Ledger ledger, std::int64_t id,
                        explain::OrderInputs& in) {
  in.ledger = ledger;
  // After a true result exactly one of `in.order` and `in.maker` is set; cycle_of and the last
  // fallback in gather_order rely on this.
  if (ledger != store::Ledger::Maker) {
    auto order = store.order_record(ledger, id);
    if (!order) return tl::unexpected(order.error());
    in.order = std::move(*order);
    return in.order.has_value();
  }
  auto maker = store.maker_order_record(id);
  if (!maker) return tl::unexpected(maker.error());
  if (!*maker) return false;
  auto snapshot = store.snapshot_record((*maker)->source_snapshot_id);
  // Only a failed read ends here. A quote whose snapshot row is absent still counts as found, with
  // an empty `maker_snapshot`.
  if (!snapshot) return tl::unexpected(snapshot.error());
  in.maker = std::move(*maker);
  in.maker_snapshot = std::move(*snapshot);
  return true;
}

Error not_found(store::Store& store, store::Ledger ledger, std::int64_t id) {
  std::string message = fmt::format("order {} is not in the {} ledger", id, store::as_str(ledger));
  auto others = ledgers_holding(store, id);
  // A failed search of the other ledgers is dropped, so the caller still gets the not-found error,
  // just without the hint.
  if (others && !others->empty()) {
    std::vector<std::string> names;
    for (const store::Ledger l : *others) names.emplace_back(store::as_str(l));
    message += fmt::format("; an order {} is in the {} ledger{} (--ledger {})", id,
                           fmt::join(names, " and "), names.size() > 1 ? "s" : "", names.front());
  } else if (others) {
    message += fmt::format("; no ledger has an order {}", id);
  }
  return Error::not_found(std::move(message));
}

// The cycle of a loaded order.
Result<OrderCycle> cycle_of(store::Store& store, const explain::OrderInputs& in) {
  OrderCycle out;
  // With cycles stamped 10:00 and 10:05, a paper order of 10:04 belongs to 10:05, found by looking
  // forward, and a shadow order of 10:06 also to 10:05, found by looking back.
  store::CycleSide side = store::CycleSide::AtOrAfter;
  std::string at;
  if (in.order) {
    out.event_slug = in.order->event_slug;
    at = in.order->ts;
    if (in.order->ledger != store::Ledger::Paper) side = store::CycleSide::AtOrBefore;
  } else if (in.maker) {
    out.event_slug = in.maker->event_slug;
    if (in.maker_snapshot) {
      at = in.maker_snapshot->ts;
    } else {
      at = in.maker->created_ts;
      side = store::CycleSide::AtOrBefore;
    }
  }
  // Stays as the result when no cycle lies on the chosen side.
  out.cycle_ts = at;
  auto cycle = store.paper_cycle_near(at, side);
  if (!cycle) return tl::unexpected(cycle.error());
  if (!*cycle) return out;
  out.cycle_ts = (*cycle)->row.ts;
  // Searches from the cycle's own stamp, not the order's time, so the start is the neighbouring
  // earlier cycle; it stays absent for the first one.
  auto before = store.paper_cycle_near(out.cycle_ts, store::CycleSide::Before);
  if (!before) return tl::unexpected(before.error());
  if (*before) out.cycle_start = (*before)->row.ts;
  out.cycle = std::move(*cycle);
  return out;
}

// Target date minus the station's local date at `at`; absent when either cannot be read.
std::optional<std::int64_t> lead_days(const Stations& stations, const std::string& station,
                                      const std::string& target_date, const std::string& at) {
  const auto found = stations.find(station);
  if (!found || (*found)->zone == nullptr) return std::nullopt;
  const auto instant = store::parse_timestamp(at);
  if (!instant) return std::nullopt;
  int y = 0;
  unsigned m = 0, d = 0;
  char tail = 0;
  // The length check turns away short forms such as 2024-6-1. `tail` catches trailing text:
  // 2024-06-1x has ten characters but converts four fields instead of three.
  if (target_date.size() != 10 ||
      std::sscanf(target_date.c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &tail) != 3) {
    return std::nullopt;
  }
  const date::year_month_day target{date::year{y}, date::month{m}, date::day{d}};
  // A date such as 2024-02-30 passes the scan and is stopped here.
  if (!target.ok()) return std::nullopt;
  // The lead counts local calendar days: at 03:00 UTC on 2 June a station five hours behind UTC is
  // still on 1 June, so a target of 3 June gives 2, not 1. A target already past gives a negative
  // lead.
  const auto local = local_date(*(*found)->zone, date::floor<std::chrono::seconds>(*instant));
  return (date::sys_days{target} - date::sys_days{local}).count();
}

}  // namespace

Result<std::vector<store::Ledger>> ledgers_holding(store::Store& store, std::int64_t id) {
  std::vector<store::Ledger> out;
  for (const store::Ledger ledger : {store::Ledger::Paper, store::Ledger::Shadow,
                                     store::Ledger::Experiment, store::Ledger::Maker}) {
    // Fresh inputs for each ledger, since the same number can exist in several and nothing may
    // carry over.
    explain::OrderInputs in;
    auto found = load_order(store, ledger, id, in);
    if (!found) return tl::unexpected(found.error());
    if (*found) out.push_back(ledger);
  }
  return out;
}

Result<OrderCycle> order_cycle(store::Store& store, store::Ledger ledger, std::int64_t id) {
  explain::OrderInputs in;
  auto found = load_order(store, ledger, id, in);
  if (!found) return tl::unexpected(found.error());
  if (!*found) return tl::unexpected(not_found(store, ledger, id));
  return cycle_of(store, in);
}

Result<explain::OrderInputs> gather_order(store::Store& store, const Stations& stations,
                                          store::Ledger ledger, std::int64_t id) {
  explain::OrderInputs in;
  auto found = load_order(store, ledger, id, in);
  if (!found) return tl::unexpected(found.error());
  if (!*found) return tl::unexpected(not_found(store, ledger, id));
  auto cycle = cycle_of(store, in);
  if (!cycle) return tl::unexpected(cycle.error());
  in.cycle = cycle->cycle;
  in.cycle_start = cycle->cycle_start;
  // Without a stored cycle there is no window to read, so the snapshots and paper orders stay
  // empty.
  if (in.cycle) {
    auto snapshots = store.snapshot_records(in.cycle_start, in.cycle->row.ts);
    if (!snapshots) return tl::unexpected(snapshots.error());
    in.cycle_snapshots = std::move(*snapshots);
    auto orders = store.paper_orders_until(in.cycle->row.ts);
    if (!orders) return tl::unexpected(orders.error());
    in.paper_orders = std::move(*orders);
  }

  // The forecast batch: the order's own, else that of its bucket's snapshot.
  std::optional<std::int64_t> batch_id;
  std::string target_date;
  if (in.order) {
    batch_id = in.order->forecast_batch_id;
    target_date = in.order->target_date;
  }
  const store::Snapshot* snapshot = in.maker_snapshot ? &in.maker_snapshot->snapshot : nullptr;
  if (snapshot == nullptr && in.order) {
    for (const store::SnapshotRecord& r : in.cycle_snapshots) {
      // No break: when the market has several rows in the cycle, the last one returned wins. The
      // pointer refers into `in.cycle_snapshots`, which must not change while it is used.
      if (r.snapshot.market_id == in.order->market_id) snapshot = &r.snapshot;
    }
  }
  if (!batch_id && snapshot != nullptr) batch_id = snapshot->forecast_batch_id;
  if (target_date.empty() && snapshot != nullptr) target_date = snapshot->target_date;
  if (!batch_id) return in;
  auto header = store.forecast_batch_header(*batch_id);
  if (!header) return tl::unexpected(header.error());
  if (!*header) return in;
  in.batch = std::move(*header);
  auto ensembles = store.forecast_batch_ensembles(*batch_id);
  if (!ensembles) return tl::unexpected(ensembles.error());
  in.ensembles = std::move(*ensembles);
  auto biases = store.bias_records(in.batch->station, in.batch->kind);
  if (!biases) return tl::unexpected(biases.error());
  in.biases = std::move(*biases);
  const std::string at = !in.cycle_snapshots.empty() ? in.cycle_snapshots.front().ts
                         : in.cycle                  ? in.cycle->row.ts
                         : in.order                  ? in.order->ts
                                                     : in.maker->created_ts;
  in.lead_days = lead_days(stations, in.batch->station, target_date, at);
  return in;
}

}  // namespace korrin::driver
