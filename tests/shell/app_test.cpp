// The installer executable itself: start-up failures and the log level
// switch, run as a child process (under Xvfb where a display is needed).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/environment.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The installer binary under test, found through the bundle's MacOS folder set at build time;
// every child runs it directly by this path through execve.
const fs::path kExecutable = fs::path(OI_BUNDLE_MACOS_DIR) / "online_installer";
// The log's path relative to HOME; the log-level test reads it from each case's temporary home
// after the child is stopped.
const std::string kLogFile =
    "Library/Logs/com.quorvia.vexlo.installer/Quorvia Vexlo Video Downloader Installer.log";

// A started installer process plus the files its stdout and stderr were redirected to; pid is -1
// once stop has reaped it.
struct Child {
  pid_t pid = -1;
  fs::path out;
  fs::path err;

  // The exit status, or none when it did not end within the limit (a guard
  // against a hung test only).
  std::optional<int> wait(std::chrono::seconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // WNOHANG makes this a poll every 50 ms instead of a blocking wait, so a hung child costs at
      // most the limit.
      pid_t done = waitpid(pid, &status, WNOHANG);
      // A normal exit gives its exit code; a death by signal maps to 128 plus the signal number,
      // as a shell reports it, e.g. SIGKILL (9) gives 137.
      if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  // Kills and then reaps the child so no zombie remains; a second call does nothing because pid is
  // reset to -1.
  void stop() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
};

// Starts the installer with the current environment changed by `env` (an
// empty value removes the variable) and its output in files under dir.
Child start(const fs::path& dir, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env) {
  std::vector<std::string> env_entries = oi::testing::environment_with(env);

  Child child{-1, dir / "stdout.txt", dir / "stderr.txt"};
  std::vector<std::string> argv_strings{kExecutable.string()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv only points into argv_strings' buffers, so those strings must stay alive and unchanged
  // until execve; they are locals of this function, which the forked child never leaves.
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Everything execve needs is built before fork, so the child only opens its output files, puts
  // them over descriptors 1 and 2 and executes; a failed execve ends the child with 127 through
  // _exit, which skips the test process's exit handlers.
  child.pid = fork();
  if (child.pid == 0) {
    int out = open(child.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(child.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return child;
}

// Keeps the real page from reaching the network while it runs.
std::map<std::string, std::string> quiet_env(const fs::path& home) {
  // HOME also moves the installer's log folder into the test's temporary directory.
  return {{"HOME", home.string()},
          {"FEED_URL", (home / "no-such-feed/latest-mac.yml").string()},
          {"TRACE_URL", "http://127.0.0.1:9/"}};
}

bool window_shown(const std::string& title) {
  // Reads the whole X window tree through xwininfo; if the tool cannot be started the window
  // counts as not shown.
  FILE* pipe = popen("xwininfo -root -tree 2>/dev/null", "r");
  if (!pipe) return false;
  std::string text;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  pclose(pipe);
  // Window names appear double-quoted in the listing, so matching the quoted title rejects titles
  // that only contain it.
  return text.find("\"" + title + "\"") != std::string::npos;
}

// The command lines of the direct children of a process.
std::vector<std::string> child_commands(pid_t parent) {
  std::vector<std::string> commands;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string stat = oi::testing::read_file(entry.path() / "stat");
    // The process name in stat sits in parentheses and may itself hold spaces or ')', so parsing
    // starts after the last ')'; the state letter is skipped and the next field is the parent pid.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) != 1 || ppid != parent) continue;
    std::string command = oi::testing::read_file(entry.path() / "cmdline");
    // cmdline separates arguments with NUL bytes; turning them into spaces lets callers search the
    // whole command line with find.
    std::replace(command.begin(), command.end(), '\0', ' ');
    commands.push_back(command);
  }
  return commands;
}

TEST(InstallerApp, AnUnwritableHomeFailsTheStartWithAMessage) {
  oi::testing::TempDir home("app-home");
  // A plain file named Library sits where the log folder's parent must be created, so start-up has
  // to fail.
  oi::testing::write_file(home / "Library", "a plain file where a folder must go");
  auto child = start(home.path(), {}, quiet_env(home.path()));
  auto status = child.wait();
  ASSERT_TRUE(status) << "did not end";
  EXPECT_NE(*status, 0);
  auto err = oi::testing::read_file(child.err);
  EXPECT_NE(err.find("error while running the application: cannot create log folder"),
            std::string::npos)
      << err;
}

TEST(InstallerApp, NoDisplayFailsTheStartWithAMessage) {
  oi::testing::TempDir home("app-home");
  auto env = quiet_env(home.path());
  // Empty values remove both display variables from the child's environment, leaving the toolkit
  // nothing to connect to.
  env["DISPLAY"] = "";
  env["WAYLAND_DISPLAY"] = "";
  auto child = start(home.path(), {}, env);
  auto status = child.wait();
  ASSERT_TRUE(status) << "did not end";
  EXPECT_NE(*status, 0);
  auto err = oi::testing::read_file(child.err);
  EXPECT_NE(err.find("error while running the application: cannot open display"), std::string::npos)
      << err;
}

TEST(InstallerApp, OpensItsWindowAndDebugLoggingFollowsTheExactSwitch) {
  struct Case {
    std::vector<std::string> args;
    bool debug;
  };
  const std::vector<Case> cases = {
      {{"--debug"}, true},
      {{"--feed-url", "x", "--debug"}, true},
      {{"--Debug", "--debug=1", "-debug"}, false},
  };
  for (const auto& c : cases) {
    // The previous case's window goes with its process.
    for (int i = 0; i < 200 && window_shown("Quorvia Vexlo Video Downloader Installer"); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    oi::testing::TempDir home("app-home");
    auto child = start(home.path(), c.args, quiet_env(home.path()));
    bool shown = false;
    // Up to 1200 × 50 ms = 60 s for the window to appear; the loop ends as soon as it does.
    for (int i = 0; i < 1200 && !shown; ++i) {
      shown = window_shown("Quorvia Vexlo Video Downloader Installer");
      if (!shown) std::this_thread::sleep_for(50ms);
    }
    // Web content runs in WebKit's sandbox.
    bool sandboxed = false;
    // The listing runs before stop, while the installer's helper processes are still its direct
    // children.
    for (const auto& command : child_commands(child.pid)) {
      sandboxed |= command.find("bwrap") != std::string::npos &&
                   command.find("WebKitWebProcess") != std::string::npos;
    }
    // Stopped before any assertion, so a failing expectation never leaves the process running.
    child.stop();
    EXPECT_TRUE(shown) << oi::testing::read_file(child.err);
    EXPECT_TRUE(sandboxed);
    auto log = oi::testing::read_file(home / kLogFile);
    // Any record carrying the DEBUG level marker counts; one must appear exactly when the case
    // expects debug logging.
    EXPECT_EQ(log.find("][DEBUG][") != std::string::npos, c.debug) << log;
    if (c.debug) {
      EXPECT_NE(log.find("[DEBUG][webview] window main created with installer://app/index.html"),
                std::string::npos)
          << log;
    }
  }
}

}  // namespace
