#pragma once
// The reader behind `korrin explain`: what the ledger holds about one order and the scan
// cycle it was decided in, gathered for explain::explain(). Read-only on the ledger.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korrin/error.h"
#include "korrin/explain.h"
#include "korrin/store.h"
#include "sources/stations.h"

namespace korrin::driver {

// Where an order was decided: enough to find the recording that covers its cycle and run
// that cycle again.
struct OrderCycle {
  std::string cycle_ts;    // the time of the cycle (the order's own time when none is stored)
  std::string event_slug;  // the event of the order
  std::optional<store::PaperCycleRecord> cycle;  // absent when no stored cycle covers it
  std::optional<std::string> cycle_start;        // the time of the cycle before, if any
};

// The cycle and event of order `id` of `ledger`. A paper order and a maker quote's snapshot
// belong to the first cycle stamped at or after them (a cycle stamps its funnel after its
// snapshots and orders), a shadow or experiment order to the last cycle stamped at or before
// it (they are written after the funnel). Fails NotFound when `ledger` holds no order `id`.
[[nodiscard]] Result<OrderCycle> order_cycle(store::Store& store, store::Ledger ledger,
                                             std::int64_t id);

// The ledgers that hold an order numbered `id`, in the order of store::Ledger.
[[nodiscard]] Result<std::vector<store::Ledger>> ledgers_holding(store::Store& store,
                                                                 std::int64_t id);

// Everything the ledger holds about order `id` of `ledger` and its cycle; `stations` gives
// the station's zone for the event's lead. Fails NotFound when `ledger` holds no such order,
// naming the ledgers that do.
[[nodiscard]] Result<explain::OrderInputs> gather_order(store::Store& store,
                                                        const Stations& stations,
                                                        store::Ledger ledger, std::int64_t id);

}  // namespace korrin::driver
