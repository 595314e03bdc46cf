// Stopping the long-running commands: the token and its sleep in process, and `korrin scan`
// and `korrin maker` as child processes ended by SIGTERM and SIGINT while they wait.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "jobs/guard.h"
#include "run/stop.h"
#include "support/paths.h"
#include "support/program.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

extern char** environ;

namespace korrin::driver {
namespace {

using korrin::test_support::slurp;

using store::testing::RawDb;

TEST(StopOnSignals, ASignalStopsTheTokenAndEndsASleep) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    StopOnSignals stop;
    EXPECT_FALSE(stop.token().stop_requested());
    EXPECT_TRUE(sleep_for(stop.token(), std::chrono::milliseconds(1)));
    // A sleep of an hour that only the signal can end.
    std::thread sender([sig] { ::kill(::getpid(), sig); });
    EXPECT_FALSE(sleep_for(stop.token(), std::chrono::hours(1)));
    sender.join();
    EXPECT_EQ(stop.signal(), sig);
    EXPECT_FALSE(sleep_for(stop.token(), std::chrono::hours(1)));  // stays stopped
  }
}

TEST(StopOnSignals, RequestStopWakesAWaiterWithoutASignal) {
  StopOnSignals stop;
  std::thread waiter([&] { wait_for_stop(stop.token()); });
  stop.request_stop();
  waiter.join();
  EXPECT_EQ(stop.signal(), 0);
}

// korrin as a child process; killed if it is still running when dropped.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args, const std::filesystem::path& out) {
    std::vector<std::string> all{test_support::korrin_binary().string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string err = out.string() + ".err";
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  void signal(int sig) const { ::kill(pid_, sig); }
  // The exit code, or -1 when the child did not exit normally or within 20 seconds (a
  // stop that does not end the wait at once would leave it sleeping for minutes).
  int wait() {
    int status = 0;
    for (int i = 0; i < 2000; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

// The period fixture's configuration on `db`, its stations, and a [driver] table.
std::string config_text(const std::filesystem::path& db, const std::string& driver) {
  const auto fixture = test_support::source_dir() / "tests" / "fixtures" / "period";
  std::string text = slurp(fixture / "korrin.toml");
  const auto replace = [&](const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
  };
  replace("db_path = \"replay.db\"", "db_path = \"" + db.string() + "\"");
  replace("stations_path = \"stations.toml\"",
          "stations_path = \"" + (fixture / "stations.toml").string() + "\"");
  return text + "\n[driver]\n" + driver;
}

// A loop command that has written once and sleeps for half an hour or more: a stop must
// end it within the wait, with exit code 0 and a sound ledger holding what it wrote.
TEST(LoopCommands, EndPromptlyOnSignalsWithTheLedgerIntact) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after --config
    std::string driver;             // the [driver] table
    const char* file;               // a file that shows the first pass has written...
    const char* text;               // ...by holding this text
    const char* rows;               // a query counting the first pass's rows, or null
    std::string out;                // the start of standard output after the stop
  };
  const Case cases[] = {
      {"scan",
       {"scan"},
       "listing = \"listing.json\"\n",
       "out.txt.err",
       "scan cycle",
       "SELECT COUNT(*) FROM paper_cycles",
       ""},
      {"maker",
       {"maker"},
       "listing = \"listing.json\"\nbook_feed = \"feed.jsonl\"\nbook_poll_s = 3600\n",
       "ledger.db.books.json",
       "\"books\"",
       nullptr,
       "maker: messages 1,"},
  };
  for (const auto& c : cases) {
    for (const int sig : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(sig));
      test_support::TempDir dir;
      const auto db = dir.path() / "ledger.db";
      dir.write("listing.json", "[]");
      dir.write("feed.jsonl",
                R"({"event_type":"book","asset_id":"t1","market":"c1","timestamp":"1784246460000",)"
                R"("hash":"0x1","bids":[{"price":"0.5","size":"10"}],"asks":[]})"
                "\n");
      const auto config = dir.write("korrin.toml", config_text(db, c.driver));
      std::vector<std::string> args{"--config", config.string()};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const auto out = dir.path() / "out.txt";
      Child child(args, out);
      // Waits (boundedly) until the first pass has written.
      bool written = false;
      for (int i = 0; i < 2000 && !written && child.running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        written = slurp(dir.path() / c.file).find(c.text) != std::string::npos;
      }
      ASSERT_TRUE(written) << slurp(dir.path() / "out.txt.err");
      child.signal(sig);
      EXPECT_EQ(child.wait(), 0) << slurp(dir.path() / "out.txt.err");
      EXPECT_EQ(slurp(out).rfind(c.out, 0), 0u) << slurp(out);
      RawDb ledger(db.string());
      EXPECT_EQ(ledger.text("PRAGMA integrity_check"), "ok");
      if (c.rows != nullptr) {
        EXPECT_EQ(ledger.integer(c.rows), 1);
      }
    }
  }
}

// What escapes a long-running command as an exception starts it again; what it returns
// ends it with that exit code.
TEST(RunUntilStopped, StartsACommandAgainAfterAnExceptionOnly) {
  int runs = 0;
  std::stop_source stop;
  const auto thrice = [&] {
    if (++runs < 3) throw std::runtime_error("fault");
    return 7;
  };
  EXPECT_EQ(run_until_stopped("test", stop.get_token(), std::chrono::milliseconds(0), thrice), 7);
  EXPECT_EQ(runs, 3);
  // A stop during the wait after an exception ends it as a stop does.
  const auto stopping = [&]() -> int {
    stop.request_stop();
    throw std::runtime_error("fault");
  };
  EXPECT_EQ(run_until_stopped("test", stop.get_token(), std::chrono::hours(1), stopping), 0);
}

}  // namespace
}  // namespace korrin::driver
