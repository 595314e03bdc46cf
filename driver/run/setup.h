#pragma once
// What a command that works on the ledger loads first: the configuration, its [driver]
// table, the station table and the ledger (made, with its folder, when missing, for a
// command that writes it), with relative paths (db_path, stations_path) taken from the
// configuration file's folder.

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "jobs/context.h"
#include "korrin/config.h"
#include "korrin/error.h"
#include "korrin/store.h"
#include "sources/settings.h"
#include "sources/sources.h"
#include "sources/stations.h"

namespace korrin::driver {

// How a command uses its ledger, as its --db option says.
enum class LedgerUse {
  Reads,   // reads an existing ledger only, never makes one
  Writes,  // writes it, making the file (and its folder) when missing
};

struct RunSetup {
  config::Config config;
  DriverSettings settings;
  Stations stations;
  store::Store store;
  std::string db_path;  // the ledger's path as opened
};

// The configuration file, its [driver] table and its station table, read once: a command
// that runs several jobs (`korrin run`) reads them at its start and hands them to each job.
struct LoadedConfiguration {
  config::Config config;
  DriverSettings settings;
  Stations stations;
};

// Reads the configuration at `config_path` and the station table it names (stations_path,
// taken from the configuration's folder); errors name the file, and an empty stations_path
// fails naming the configuration file.
[[nodiscard]] Result<LoadedConfiguration> load_configuration_and_stations(
    const std::filesystem::path& config_path);

// The ledger of a command: `db` (--db) as given, else db_path of the configuration at
// `config_path` taken from the configuration's folder (":memory:" as it is). Fails naming the
// configuration file when neither names one.
[[nodiscard]] Result<std::string> ledger_path(const std::filesystem::path& config_path,
                                              const config::Config& config,
                                              const std::optional<std::string>& db);

// Opens the ledger at `db` (":memory:" for a private one), making the file and its folder
// when missing; the error names the file and keeps SQLite's code.
[[nodiscard]] Result<store::Store> open_ledger(const std::string& db);

// Succeeds when a file is at `db`; else fails (NotFound) with "no ledger at <db>: ..." and
// what makes one: a command that only reads a ledger says so rather than make an empty one.
[[nodiscard]] Result<void> require_ledger_file(const std::string& db);

// Opens the existing ledger at `db` read-only and checks its tables, without migrating it:
// an older ledger is read as it stands where its tables allow. Fails as
// require_ledger_file does on a missing file, and naming the table a file lacks.
[[nodiscard]] Result<store::Store> open_ledger_read_only(const std::string& db, bool map_file);

// Loads everything named by the configuration at `config_path`, with the ledger at `db`
// (default: db_path of the configuration) opened for writing; errors name the file.
[[nodiscard]] Result<RunSetup> load_run_setup(const std::filesystem::path& config_path,
                                              const std::optional<std::string>& db = {});

// The same over `loaded` (read from the configuration at `config_path` already): nothing is
// read again; the ledger is opened, or made, as load_run_setup does.
[[nodiscard]] Result<RunSetup> load_run_setup(const std::filesystem::path& config_path,
                                              const LoadedConfiguration& loaded,
                                              const std::optional<std::string>& db);

// The same for a command that only reads the ledger: `db` (default: db_path of the
// configuration) opened read-only (open_ledger_read_only), never made; errors name it.
[[nodiscard]] Result<RunSetup> load_read_only_setup(const std::filesystem::path& config_path,
                                                    const std::optional<std::string>& db);

// One job over a Context, returning the line that sums up what it did.
using Job = std::function<Result<std::string>(Context& context)>;

// The ledger a command's context opens.
struct LedgerChoice {
  std::optional<std::string> db;  // --db; default: db_path of the configuration
  LedgerUse use = LedgerUse::Writes;
  // The configuration and station table as the command read them at its start (a ledger
  // written only); none: read from the configuration file here. REQUIRES: it outlives the call.
  const LoadedConfiguration* loaded = nullptr;
};

// Loads what `load_run_setup` loads (`load_read_only_setup` for a ledger only read), makes
// the sources and a forecast cache, and returns what `body` returns over a Context on them;
// 1, with one error line to `err`, when the set-up fails.
int run_in_context(const std::filesystem::path& config_path, const SourcesFactory& make_sources,
                   std::ostream& err, const std::function<int(Context& context)>& body,
                   const LedgerChoice& ledger = {});

}  // namespace korrin::driver
