#pragma once
// Running the built korrin as a process, and reading back what it wrote.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "paths.h"

namespace korrin::test_support {

// How one run of the program ended and what it printed.
struct ProgramRun {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs korrin with `args` (shell-quoted where needed) in `cwd`, after `env` ("NAME=value ...",
// or empty); KORRIN_LOG of the test's own environment is removed.
ProgramRun run_korrin(const std::string& args, const std::filesystem::path& cwd = source_dir(),
                      const std::string& env = "");

// Starts korrin with `args` (one argument each, no shell) in `cwd`, waits until its standard
// error holds `wanted` (or it ends, or `limit` passes), then stops it with SIGTERM, as a
// service manager would, and waits for it to end. KORRIN_LOG is removed as above.
ProgramRun run_korrin_until(const std::vector<std::string>& args, std::string_view wanted,
                            const std::filesystem::path& cwd,
                            std::chrono::seconds limit = std::chrono::seconds(60));

// Starts korrin as above, waits until `ready` holds (asked with what its standard error holds
// so far), or it ends, or `limit` passes, then sends it `signal` (SIGKILL: a crash at that
// moment) and waits for it to end.
ProgramRun run_korrin_until(const std::vector<std::string>& args,
                            const std::function<bool(const std::string& err)>& ready, int signal,
                            const std::filesystem::path& cwd,
                            std::chrono::seconds limit = std::chrono::seconds(60));

// The whole content of a file; empty when it cannot be read.
std::string slurp(const std::filesystem::path& path);

}  // namespace korrin::test_support
