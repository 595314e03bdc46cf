#pragma once
// Settlement of resolved events.

#include <cstdint>
#include <string>

#include "jobs/context.h"
#include "korrin/error.h"

namespace korrin::driver {

// Settles the open orders of every ledger on events that resolved.
struct SettleReport {
  std::uint64_t events_settled = 0;
  std::uint64_t orders_settled = 0;  // paper, shadow and experiment orders
  double pnl = 0.0;                  // gross profit and loss booked, US dollars
  std::uint64_t events_unclear = 0;  // resolved or observed without one clear winner
};
[[nodiscard]] Result<SettleReport> settle_open(Context& context);

// The summary line of a settle run.
std::string format_settle_report(const SettleReport& report);

}  // namespace korrin::driver
