/*
 * Runs korrin through the shell with its two output streams redirected to files in a TempDir, then
 * reads both files back into the result.
 */
#include "program.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "temp_dir.h"

namespace korrin::test_support {

ProgramRun run_korrin(const std::string& args, const std::filesystem::path& cwd,
                      const std::string& env) {
  const TempDir capture;
  const auto out = capture.path() / "out";
  const auto err = capture.path() / "err";
  // The paths are in single quotes, so they must not contain one. `args` and `env` go in unquoted,
  // so the shell splits them into words.
  const std::string command = "cd '" + cwd.string() + "' && env -u KORRIN_LOG " + env + " '" +
                              korrin_binary().string() + "' " + args + " >'" + out.string() +
                              "' 2>'" + err.string() + "'";
  const int status = std::system(command.c_str());
  ProgramRun run;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = slurp(out);
  run.err = slurp(err);
  return run;
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace korrin::test_support
