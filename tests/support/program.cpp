/*
 * Runs the built korrin as a child process and returns its exit code and captured output.
 * run_korrin goes through a shell and waits for the program to end; run_korrin_until forks, polls
 * stderr until a condition holds and then sends a signal. Both read the captured files before
 * their temporary directory goes.
 */
#include "program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "temp_dir.h"

namespace korrin::test_support {

ProgramRun run_korrin(const std::string& args, const std::filesystem::path& cwd,
                      const std::string& env) {
  const TempDir capture;
  const auto out = capture.path() / "out";
  const auto err = capture.path() / "err";
  // `args` and `env` are left unquoted so that one string can hold several words. KORRIN_LOG is
  // removed before `env` applies, so a test can still set its own.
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

ProgramRun run_korrin_until(const std::vector<std::string>& args, std::string_view wanted,
                            const std::filesystem::path& cwd, std::chrono::seconds limit) {
  const std::string line(wanted);
  return run_korrin_until(
      args, [&](const std::string& err) { return err.find(line) != std::string::npos; }, SIGTERM,
      cwd, limit);
}

ProgramRun run_korrin_until(const std::vector<std::string>& args,
                            const std::function<bool(const std::string& err)>& ready, int signal,
                            const std::filesystem::path& cwd, std::chrono::seconds limit) {
  const TempDir capture;
  const std::string out = (capture.path() / "out").string();
  const std::string err = (capture.path() / "err").string();
  const std::string binary = korrin_binary().string();
  const std::string dir = cwd.string();
  // Everything the child needs is made before the fork: after it, only calls that are safe
  // in the child of a threaded process.
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    // The 11 characters include the "=", so a variable with a longer name, such as KORRIN_LOGS, is
    // kept.
    if (std::strncmp(*e, "KORRIN_LOG=", 11) != 0) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0 || ::chdir(dir.c_str()) != 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) {
      ::_exit(127);
    }
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ProgramRun run;
  if (pid < 0) return run;
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  bool ended = false;
  // Checks for the child's end first, so a child already reaped is not signalled. `ready` gets all
  // of stderr so far on each turn. Reaching the limit also leads to the signal, and the wait after
  // it has no limit, so the program must end on `signal`.
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    if (ready(slurp(err))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ended) {
    ::kill(pid, signal);
    ::waitpid(pid, &status, 0);
  }
  // A child killed by the signal gives -1; 127 can mean that its setup or execve failed.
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
