#pragma once
// What the job commands (`settle`, `calibrate`) share: the configuration, the [driver]
// settings, the station table and the ledger named by the configuration file, the sources,
// and one run of a job over them.

#include <CLI/CLI.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "commands/command.h"
#include "commands/run_setup.h"
#include "error.h"
#include "jobs/jobs.h"
#include "sources/settings.h"
#include "sources/sources.h"

namespace korrin::driver {

// The live sources of a run: files and URLs named in the [driver] table (defined with the
// live sources; declared here as well so that the job commands need only this header).
std::unique_ptr<Sources> make_live_sources(const DriverSettings& settings,
                                           const std::filesystem::path& config_path);

// Makes the sources of a run; tests pass recorded ones.
using SourcesFactory = std::function<std::unique_ptr<Sources>(
    const DriverSettings& settings, const std::filesystem::path& config_path)>;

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
int with_context(const std::filesystem::path& config_path, const SourcesFactory& make_sources,
                 std::ostream& err, const std::function<int(Context& context)>& body,
                 const LedgerChoice& ledger = {});

// Loads what `load_run_setup` loads, makes the sources and runs `job` once. Prints the job's
// summary line to `out` and returns 0, or writes one error line naming what failed to `err`
// and returns 1.
int run_job(const std::filesystem::path& config_path, const SourcesFactory& make_sources,
            const Job& job, std::ostream& out, std::ostream& err,
            const std::optional<std::string>& db = {});

// Adds the subcommand `name` that runs `job` once through `run_job` on the configuration
// named by `config_path` (read when the command runs), with --db and --record.
void add_job_command(CLI::App& app, const std::string& name, const std::string& description,
                     const std::string& config_path, SourcesFactory make_sources, Job job);

}  // namespace korrin::driver
