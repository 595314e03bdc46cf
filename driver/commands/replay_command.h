#pragma once
// `korrin replay DIR`: runs a recorded period (jobs/replay.h) and prints the summary of the
// ledger it leaves.

#include <string>

#include "jobs/replay.h"

namespace CLI {
class App;
}

namespace korrin::driver {

// The closing summary as printed.
std::string format_replay_summary(const ReplaySummary& summary);

// Adds the `replay` subcommand to `app`; its callback reads `config_path` (the --config
// option's value) when it runs. A failed replay ends the program with exit code 1.
void add_replay_command(CLI::App& app, const std::string& config_path);

}  // namespace korrin::driver
