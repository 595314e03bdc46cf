#pragma once
// What every command's CLI11 callback checks first.

#include <string>

namespace korrin::driver {

// Ends the command when `--config FILE` was not given: one error line and the usage exit code
// (thrown as CLI::RuntimeError, which the program entry turns into the exit code).
void require_config(const std::string& config_path);

}  // namespace korrin::driver
