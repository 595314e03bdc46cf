#pragma once
// `korrin dashboard --out FILE`: the research dashboard written to one self-contained HTML
// file, read-only on the ledger.

#include <string>

namespace CLI {
class App;
}

namespace korrin::driver {

// Adds the `dashboard` subcommand to `app`; its callback reads `config_path` (the --config
// option's value) when it runs. The page is written even when the ledger cannot be read
// (it shows the error); the exit code is then 1, as it is when the file cannot be written.
void add_dashboard_command(CLI::App& app, const std::string& config_path);

}  // namespace korrin::driver
