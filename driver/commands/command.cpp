#include "commands/command.h"

#include <CLI/CLI.hpp>
#include <iostream>

#include "commands/exit_code.h"

namespace korrin::driver {

void require_config(const std::string& config_path) {
  if (!config_path.empty()) return;
  std::cerr << "korrin: --config FILE is required\n";
  throw CLI::RuntimeError(exit_code(Outcome::Usage));
}

}  // namespace korrin::driver
