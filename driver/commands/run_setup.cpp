/*
 * Loads what a command needs before it starts: the configuration, then the station table, then the
 * ledger, stopping at the first error. load_run_setup opens the ledger for writing and makes its
 * folder, while load_read_only_setup opens it read-only and checks its tables. Both hand the
 * loaded parts over in one RunSetup, together with the ledger path they used.
 */
#include "commands/run_setup.h"

#include <fmt/format.h>

#include "sources/files.h"

namespace korrin::driver {

Result<store::Store> open_ledger(const std::string& db) {
  // A bare file name has no parent folder to make, and ":memory:" is SQLite's name for a database
  // without a file.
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

// The ledger comes last, so a bad configuration or station table fails before a ledger file is
// created.
Result<RunSetup> load_run_setup(const std::filesystem::path& config_path) {
  auto loaded = load_configuration(config_path);
  if (!loaded) return tl::unexpected(loaded.error());
  // These names refer into `loaded`, and the return below moves from them; nothing may read them
  // after that.
  auto& [config, settings] = *loaded;
  if (config.stations_path.empty()) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("configuration file {}: stations_path is empty", config_path.string()));
  }
  auto stations = Stations::load(resolve_from_config(config_path, config.stations_path));
  if (!stations) return tl::unexpected(stations.error());
  if (config.db_path.empty()) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("configuration file {}: db_path is empty", config_path.string()));
  }
  // ":memory:" must reach SQLite unchanged; resolved like a path, it would name a file.
  const std::string db = config.db_path == ":memory:"
                             ? config.db_path
                             : resolve_from_config(config_path, config.db_path).string();
  auto store = open_ledger(db);
  if (!store) return tl::unexpected(store.error());
  return RunSetup{std::move(config), std::move(settings), std::move(*stations), std::move(*store),
                  db};
}

Result<RunSetup> load_read_only_setup(const std::filesystem::path& config_path,
                                      const std::optional<std::string>& db) {
  auto loaded = load_configuration(config_path);
  if (!loaded) return tl::unexpected(loaded.error());
  auto& [config, settings] = *loaded;
  auto stations = Stations::load(resolve_from_config(config_path, config.stations_path));
  if (!stations) return tl::unexpected(stations.error());
  // A path given in `db` is used as it stands, so a relative one counts from the working
  // directory; the configured path is resolved against the configuration file.
  std::string path = db ? *db : config.db_path;
  if (!db && path != ":memory:") path = resolve_from_config(config_path, path).string();
  // The commands that read this way go through the ledger once and end: they map it.
  auto store = store::Store::open_read_only(path, /*map_file=*/true);
  if (!store) return tl::unexpected(store.error().with_context("cannot open the ledger " + path));
  // Checked before the setup is returned, so a ledger that fails it is reported here with its path
  // and not by a later query.
  if (auto r = store->check_tables(); !r)
    return tl::unexpected(r.error().with_context("the ledger " + path));
  return RunSetup{std::move(config), std::move(settings), std::move(*stations), std::move(*store),
                  path};
}

}  // namespace korrin::driver
