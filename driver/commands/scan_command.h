#pragma once
// `korrin --config FILE scan [--once] [--db FILE] [--record DIR]`: scan cycles on the live
// sources (run/scan_loop.h).

#include <string>

namespace CLI {
class App;
}

namespace korrin::driver {

// Adds the `scan` subcommand to `app`; `config_path` is the --config value, read when the
// subcommand runs. A non-zero exit code is raised as CLI::RuntimeError; a loop that an
// exception ended starts again after a minute.
void add_scan_command(CLI::App& app, const std::string& config_path);

}  // namespace korrin::driver
