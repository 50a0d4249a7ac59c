// The installer step with a stand-in 7z tool beside this executable (a
// separate bundle-shaped folder): a failing tool, a tool ended by a signal and
// a tool that cannot be started.
#include <gtest/gtest.h>

#include <cstdlib>

#include "install_env.h"
#include "main/install.h"
#include "release.h"
#include "support/log_capture.h"
#include "support/recording_app.h"
#include "util/extract.h"

namespace oi {
namespace {

using testing::InstallEnv;
using testing::LogCapture;
using testing::Release;
using testing::write_file;
namespace fs = std::filesystem;

// Each test gets its own InstallEnv and LogCapture. SetUp builds a release named Vexlo under the
// environment root and writes its feed to latest-mac.yml, whose file names are prefixed with the
// given address. Only the local path of that file is kept, and run passes it to run_install inside
// AppInfo.
class InstallerStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Release release(env.root() / "release", "Vexlo");
    write_file(release.dir() / "latest-mac.yml", release.feed("https://dl.example.invalid/f/"));
    feed = (release.dir() / "latest-mac.yml").string();
  }
  // OI_FAKE_7Z_MODE belongs to the whole process, so a mode set by one test is removed here rather
  // than carried into the next.
  void TearDown() override { ::unsetenv("OI_FAKE_7Z_MODE"); }

  Result<void> run(const std::string& mode) {
    ::setenv("OI_FAKE_7Z_MODE", mode.c_str(), 1);
    return run_install(AppInfo{"Vexlo", "com.quorvia.vexlo", feed, "b", "p", "r"},
                       std::make_shared<testing::RecordingApp>(),
                       env.settings("http://127.0.0.1:9"));
  }
  // The place in the app's data folder where the downloaded installer archive lies; tests check
  // whether a failed or finished run leaves it there.
  fs::path archive() const { return env.data_dir("Vexlo") / "installer-cache" / "installer"; }

  InstallEnv env;
  LogCapture capture;
  std::string feed;
};

// With exit code 2, the error and the log both give the code as Some(2). The tool's output is
// logged, no completion is logged and the archive stays.
TEST_F(InstallerStepTest, ANonZeroExitCodeFailsAndKeepsTheArchive) {
  auto result = run("exit2");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "exec 7z error, error code Some(2)");
  EXPECT_TRUE(capture.contains("command exit status Some(2)"));
  EXPECT_TRUE(capture.contains("7z output: ERROR: Data Error : fake archive\n"));
  EXPECT_TRUE(capture.contains("Failed to run installer"));
  EXPECT_FALSE(capture.contains("installer completed"));
  EXPECT_TRUE(fs::exists(archive()));
}

// A tool ended by a signal has no exit code, logged as None, yet the step completes and the
// archive is removed.
TEST_F(InstallerStepTest, AToolEndedByASignalCountsAsSuccess) {
  ASSERT_TRUE(run("signal"));
  EXPECT_TRUE(capture.contains("command exit status None"));
  EXPECT_TRUE(capture.contains("installer completed"));
  EXPECT_FALSE(fs::exists(archive()));
}

// HOME is redirected to a folder whose name holds quotes and a backslash. The logged argument list
// escapes each quote as \" and each backslash as \\. The list holds x, -y, the archive path and -o
// joined with the Applications folder.
TEST_F(InstallerStepTest, ArgumentsAreLoggedAsAQuotedList) {
  const auto home = env.root() / "a \"quoted\" \\ home";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ASSERT_TRUE(run("signal"));
  const auto cache = home / "Library" / "Application Support" / "Vexlo" / "installer-cache";
  const std::string escaped_home = env.root().string() + "/a \\\"quoted\\\" \\\\ home";
  EXPECT_TRUE(capture.contains("run installer: [\"x\", \"-y\", \"" + escaped_home +
                               "/Library/Application Support/Vexlo/installer-cache/installer\", "
                               "\"-o" +
                               escaped_home + "/Applications/\"]"))
      << ::testing::PrintToString(capture.messages());
}

TEST_F(InstallerStepTest, AToolThatCannotBeStartedFails) {
  const auto tool = sevenzip_tool_path();
  ASSERT_TRUE(tool);
  fs::permissions(*tool, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::remove);
  auto result = run("");
  // Execute permission is restored before any assertion, because a failing ASSERT returns at once
  // and would leave the tool unrunnable for later tests.
  fs::permissions(*tool, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add);
  ASSERT_FALSE(result);
  // A tool that never starts gives an error with no exit-code part, and no exit status line is
  // logged at all.
  EXPECT_EQ(result.error().message, "exec 7z error");
  EXPECT_TRUE(capture.contains("Failed to run installer"));
  EXPECT_FALSE(capture.contains_fragment("command exit status"));
  EXPECT_TRUE(fs::exists(archive()));
}

}  // namespace
}  // namespace oi
