/*
 * Registers the settle job, which runs settle_open, and words its result as one line.
 */
#include "commands/settle_command.h"

#include <fmt/format.h>

namespace korrin::driver {

std::string format_settle_report(const SettleReport& r) {
  std::string line = fmt::format("settled {} {}, {} {}, gross pnl {:.4f} USD", r.events_settled,
                                 r.events_settled == 1 ? "event" : "events", r.orders_settled,
                                 r.orders_settled == 1 ? "order" : "orders", r.pnl);
  if (r.events_unclear > 0) {
    line += fmt::format("; {} without a clear winner (see the log)", r.events_unclear);
  }
  return line;
}

void add_settle_command(CLI::App& app, const std::string& config_path,
                        SourcesFactory make_sources) {
  // transform() formats the report of a successful run and passes an error on unchanged.
  add_job_command(
      app, "settle",
      "settle the open orders of every ledger on resolved events: the venue's winning flag on "
      "a closed event, or the station's observed extreme once its local day is over",
      config_path, std::move(make_sources),
      [](Context& c) { return settle_open(c).transform(format_settle_report); });
}

}  // namespace korrin::driver
