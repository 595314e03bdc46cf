#pragma once
// `korrin --config FILE run [--db FILE] [--record DIR]`: the live jobs of one ledger in one
// process (run/live.h).

#include <string>

namespace CLI {
class App;
}

namespace korrin::driver {

// Adds the `run` subcommand to `app`; SIGINT and SIGTERM stop it with exit code 0.
void add_run_command(CLI::App& app, const std::string& config_path);

}  // namespace korrin::driver
