/*
 * Prepares what a job needs and runs it once. The configuration, driver settings, station table,
 * ledger, outside sources and a new forecast cache are set up in that order, then handed to the
 * job in one Context. The first step that fails ends the run with one message on `err` and the
 * result 1; a finished job has its summary written to `out` and gives 0.
 */
#include "job_command.h"

#include <fmt/format.h>

#include "config.h"
#include "files.h"
#include "openmeteo.h"
#include "stations.h"
#include "store.h"

namespace korrin::driver {

int run_job(const std::filesystem::path& config_path, const SourcesFactory& make_sources,
            const Job& job, std::ostream& out, std::ostream& err) {
  const auto failed = [&](const std::string& message) {
    err << "korrin: " << message << '\n';
    return 1;
  };
  const auto config = config::load_config(config_path);
  if (!config) return failed(config.error().message);
  const auto settings = load_driver_settings(config_path);
  if (!settings) return failed(settings.error().message);
  const auto stations = Stations::load(resolve_from_config(config_path, config->stations_path));
  if (!stations) return failed(stations.error().message);
  const auto db_path = resolve_from_config(config_path, config->db_path);
  if (db_path.has_parent_path()) {
    std::error_code ignored;  // a folder that cannot be made fails the open below
    std::filesystem::create_directories(db_path.parent_path(), ignored);
  }
  auto store = store::Store::open(db_path.string());
  if (!store) {
    return failed(
        fmt::format("cannot open the ledger {}: {}", db_path.string(), store.error().message));
  }
  std::unique_ptr<Sources> sources = make_sources(*settings, config_path);
  if (!sources) return failed("no outside sources configured");
  // The cache starts empty on each run, so forecasts of an earlier run come back only through the
  // ledger.
  openmeteo::ForecastCache cache(config->forecast_ttl_min);
  Context context{*config, *settings, *stations, *store, *sources, cache};
  const auto summary = job(context);
  if (!summary) return failed(summary.error().message);
  out << *summary << '\n';
  return 0;
}

}  // namespace korrin::driver
