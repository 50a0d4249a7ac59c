/*
 * Exercises run_process, which starts argv[0] (looked up on PATH when it is a bare name) with an
 * empty stdin. It returns both outputs and an exit code that is empty when a signal ended the
 * child. A program that cannot start, or an empty argument list, is an error. Also checks
 * current_executable_path, and that open_with_desktop runs xdg-open from PATH and waits for it.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.h"

namespace oi::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(RunProcess, CapturesBothOutputsAndTheExitCode) {
  auto run = run_process({"sh", "-c", "printf 'out\\n'; printf 'err' >&2; exit 7"});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "out\n");
  EXPECT_EQ(run->err, "err");
  EXPECT_EQ(run->exit_code, 7);
}

TEST(RunProcess, LargeOutputOnBothStreamsDoesNotBlock) {
  // Far more than a pipe holds, written to stderr first: reading only stdout
  // until its end would wait forever.
  auto run = run_process(
      {"sh", "-c", "head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero; echo end >&2"});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out.size(), 2000000u);
  // That is 3000000 zero bytes plus the four bytes of end and its newline.
  EXPECT_EQ(run->err.size(), 3000004u);
  EXPECT_EQ(run->exit_code, 0);
}

TEST(RunProcess, ArgumentsArriveUnchangedAndStdinIsEmpty) {
  // "sh" fills $0, so $@ holds four arguments and printf writes each one followed by |; the empty
  // last argument adds the final bar.
  auto run = run_process({"sh", "-c", "cat; printf '%s|' \"$@\"", "sh", "a b", "$(x)", "'\"", ""});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "a b|$(x)|'\"||");
}

TEST(RunProcess, SignalledChildHasNoExitCode) {
  auto run = run_process({"sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, std::nullopt);
}

TEST(RunProcess, ProgramThatCannotStartIsAnError) {
  TempDir tmp("proc");
  write_file(tmp / "not-executable", "#!/bin/sh\n");
  // A missing absolute path, a bare name found nowhere on PATH, and a file named as not executable
  // all fail to start.
  for (auto program : {(tmp / "missing").string(), std::string("oi-no-such-program"),
                       (tmp / "not-executable").string()}) {
    auto run = run_process({program});
    ASSERT_FALSE(run) << program;
    EXPECT_FALSE(run.error().message.empty());
  }
  EXPECT_EQ(run_process({(tmp / "missing").string()}).error().message, "No such file or directory");
  EXPECT_FALSE(run_process({}));
}

TEST(Platform, CurrentExecutableIsThisTest) {
  auto exe = current_executable_path();
  ASSERT_TRUE(exe);
  EXPECT_EQ(*exe, fs::path(OI_TEST_BIN_DIR) / "test_process");
}

TEST(Platform, OpenWithDesktopRunsTheOpenerFromPathAndIgnoresItsResult) {
  TempDir tmp("proc");
  // The opener script records its arguments joined by spaces, then exits with 3.
  write_file(tmp / "xdg-open",
             "#!/bin/sh\nprintf '%s' \"$*\" > \"" + (tmp / "opened").string() + "\"\nexit 3\n");
  fs::permissions(tmp / "xdg-open", fs::perms::owner_all);
  std::string old_path = std::getenv("PATH");
  setenv("PATH", (tmp.path().string() + ":" + old_path).c_str(), 1);
  open_with_desktop("/Users/x/Applications/My App.app");
  setenv("PATH", old_path.c_str(), 1);
  // Waited for: the opener has finished by the time the call returns.
  EXPECT_EQ(read_file(tmp / "opened"), "/Users/x/Applications/My App.app");
}

}  // namespace
}  // namespace oi::platform
