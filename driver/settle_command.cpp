/*
 * Adds the `settle` subcommand and words its one-line result. When the subcommand runs, its
 * callback requires a configuration path, gives run_job a step that settles the open orders and
 * formats the report, and turns a nonzero code into a CLI::RuntimeError that carries it.
 */
#include "settle_command.h"

#include <fmt/format.h>

#include <iostream>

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
  CLI::App* settle = app.add_subcommand(
      "settle",
      "settle the open orders of every ledger on resolved events: the venue's winning flag on "
      "a closed event, or the station's observed extreme once its local day is over");
  // config_path is captured by reference, so the callback sees the value it holds when it runs;
  // the string must outlive the callback. make_sources is moved in and owned here.
  settle->callback([&config_path, make_sources = std::move(make_sources)] {
    if (config_path.empty()) {
      std::cerr << "korrin: --config FILE is required\n";
      throw CLI::RuntimeError(2);
    }
    const int code = run_job(
        config_path, make_sources,
        [](Context& c) -> Result<std::string> {
          return settle_open(c).transform(format_settle_report);
        },
        std::cout, std::cerr);
    if (code != 0) throw CLI::RuntimeError(code);
  });
}

}  // namespace korrin::driver
