/*
 * Turns a configuration path into what a command works with: configuration, settings, station
 * table and an opened ledger, ending in a Context handed to a callback. Each step returns a Result
 * and the first failure is passed up, so the ledger is opened only once the configuration and
 * stations have loaded. Writing commands go through open_ledger, which may create folders; reading
 * ones go through open_ledger_read_only, which demands that the ledger exists. run_in_context
 * picks between them and turns a failure into an error line and an exit code.
 */
#include "run/setup.h"

#include <fmt/format.h>

#include <memory>

#include "korrin/openmeteo.h"
#include "run/exit_code.h"
#include "sources/files.h"

namespace korrin::driver {

Result<std::string> ledger_path(const std::filesystem::path& config_path,
                                const config::Config& config,
                                const std::optional<std::string>& db) {
  // An explicit path wins before db_path is looked at, so an empty db_path is no error then. It is
  // returned untouched, not resolved against the configuration's folder as db_path is below.
  if (db) return *db;
  if (config.db_path.empty()) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("configuration file {}: db_path is empty", config_path.string()));
  }
  // Resolved like a path, this name would become a file called :memory: in the configuration's
  // folder instead of an in-memory database.
  if (config.db_path == ":memory:") return config.db_path;
  return resolve_from_config(config_path, config.db_path).string();
}

Result<store::Store> open_ledger(const std::string& db) {
  // A bare file name such as ledger.db has an empty parent and needs no folder; for data/ledger.db
  // the folder data is made first.
  if (const std::filesystem::path parent = std::filesystem::path(db).parent_path();
      db != ":memory:" && !parent.empty()) {
    std::error_code ignored;  // a folder that cannot be made fails the open below
    std::filesystem::create_directories(parent, ignored);
  }
  auto store = store::Store::open(db);
  if (!store) {
    return tl::unexpected(store.error().with_context(fmt::format("cannot open the ledger {}", db)));
  }
  return store;
}

Result<void> require_ledger_file(const std::string& db) {
  std::error_code ec;
  // This overload reports through ec instead of throwing. A plainly missing file leaves ec clear
  // and gives "no such file"; a path that cannot be examined sets it, and its message is shown.
  if (db == ":memory:" || std::filesystem::exists(db, ec)) return {};
  return fail(ErrorKind::NotFound,
              fmt::format("no ledger at {}: {} (korrin replay, scan, settle, calibrate, maker and "
                          "run write a ledger; --db FILE names another)",
                          db, ec ? ec.message() : "no such file"));
}

Result<store::Store> open_ledger_read_only(const std::string& db, bool map_file) {
  // Checked before opening so that a missing ledger comes back as NotFound with the list of
  // commands that make one.
  if (auto there = require_ledger_file(db); !there) return tl::unexpected(there.error());
  auto store = store::Store::open_read_only(db, map_file);
  if (!store) return tl::unexpected(store.error().with_context("cannot open the ledger " + db));
  if (auto r = store->check_tables(); !r) {
    return tl::unexpected(r.error().with_context(fmt::format(
        "the ledger {} (a file of another program, or a ledger older than this korrin, which "
        "a command that writes it brings up to date)",
        db)));
  }
  return store;
}

Result<LoadedConfiguration> load_configuration_and_stations(
    const std::filesystem::path& config_path) {
  auto loaded = load_configuration(config_path);
  if (!loaded) return tl::unexpected(loaded.error());
  auto& [config, settings] = *loaded;
  if (config.stations_path.empty()) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("configuration file {}: stations_path is empty", config_path.string()));
  }
  auto stations = Stations::load(resolve_from_config(config_path, config.stations_path));
  if (!stations) return tl::unexpected(stations.error());
  return LoadedConfiguration{std::move(config), std::move(settings), std::move(*stations)};
}

namespace {

// Takes loaded by value so that its parts can be moved into the result. The path is worked out
// first, since ledger_path still reads the configuration that the return statement moves from.
Result<RunSetup> open_run_setup(const std::filesystem::path& config_path,
                                LoadedConfiguration loaded, const std::optional<std::string>& db) {
  auto path = ledger_path(config_path, loaded.config, db);
  if (!path) return tl::unexpected(path.error());
  auto store = open_ledger(*path);
  if (!store) return tl::unexpected(store.error());
  return RunSetup{std::move(loaded.config), std::move(loaded.settings), std::move(loaded.stations),
                  std::move(*store), std::move(*path)};
}

}  // namespace

Result<RunSetup> load_run_setup(const std::filesystem::path& config_path,
                                const LoadedConfiguration& loaded,
                                const std::optional<std::string>& db) {
  // Passing the const reference copies it, so the caller's configuration and stations stay whole
  // for the next job.
  return open_run_setup(config_path, loaded, db);
}

Result<RunSetup> load_run_setup(const std::filesystem::path& config_path,
                                const std::optional<std::string>& db) {
  auto loaded = load_configuration_and_stations(config_path);
  if (!loaded) return tl::unexpected(loaded.error());
  return open_run_setup(config_path, std::move(*loaded), db);
}

Result<RunSetup> load_read_only_setup(const std::filesystem::path& config_path,
                                      const std::optional<std::string>& db) {
  auto loaded = load_configuration(config_path);
  if (!loaded) return tl::unexpected(loaded.error());
  auto& [config, settings] = *loaded;
  auto stations = Stations::load(resolve_from_config(config_path, config.stations_path));
  if (!stations) return tl::unexpected(stations.error());
  auto path = ledger_path(config_path, config, db);
  if (!path) return tl::unexpected(path.error());
  // The commands that read this way go through the ledger once and end: they map it.
  auto store = open_ledger_read_only(*path, /*map_file=*/true);
  if (!store) return tl::unexpected(store.error());
  return RunSetup{std::move(config), std::move(settings), std::move(*stations), std::move(*store),
                  std::move(*path)};
}

int run_in_context(const std::filesystem::path& config_path, const SourcesFactory& make_sources,
                   std::ostream& err, const std::function<int(Context& context)>& body,
                   const LedgerChoice& ledger) {
  auto setup = ledger.use == LedgerUse::Reads ? load_read_only_setup(config_path, ledger.db)
               : ledger.loaded ? load_run_setup(config_path, *ledger.loaded, ledger.db)
                               : load_run_setup(config_path, ledger.db);
  if (!setup) {
    err << "korrin: " << setup.error().message << '\n';
    return exit_code(setup.error());
  }
  std::unique_ptr<Sources> sources = make_sources(setup->settings, config_path);
  if (!sources) {
    err << "korrin: no outside sources configured\n";
    return exit_code(Outcome::Failed);
  }
  openmeteo::ForecastCache cache(setup->config.forecast_ttl_min);
  // The set-up, sources and cache are locals that end when this returns, so body must not leave
  // work behind that still uses the context.
  Context context{setup->config, setup->settings, setup->stations, setup->store, *sources, cache};
  return body(context);
}

}  // namespace korrin::driver
