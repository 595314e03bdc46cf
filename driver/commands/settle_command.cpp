/*
 * Adds the `settle` subcommand as a job that runs settle_open; its report is formatted only on
 * success, and an error passes through transform unchanged.
 */
#include "commands/settle_command.h"

namespace korrin::driver {

void add_settle_command(CLI::App& app, const std::string& config_path,
                        SourcesFactory make_sources) {
  add_job_command(
      app, "settle",
      "settle the open orders of every ledger on resolved events: the venue's winning flag on "
      "a closed event, or the station's observed extreme once its local day is over",
      config_path, std::move(make_sources),
      [](Context& c) { return settle_open(c).transform(format_settle_report); });
}

}  // namespace korrin::driver
