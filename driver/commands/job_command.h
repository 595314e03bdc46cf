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
#include "jobs/context.h"
#include "korrin/error.h"
#include "run/setup.h"
#include "sources/live_sources.h"
#include "sources/settings.h"
#include "sources/sources.h"

namespace korrin::driver {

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
