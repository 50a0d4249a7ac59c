/*
 * Covers the path helpers. bundle_dir_of climbs four levels from an executable, and get_home_path
 * takes a non-empty HOME, else the user database. get_appdata_dir appends Library/Application
 * Support/<name> to that home without creating it, and make_dir_exist creates missing folders
 * while accepting whatever already stands at the path.
 */
#include "util/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.h"

namespace oi {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(Paths, BundleFolderIsFourLevelsUp) {
  struct Case {
    fs::path executable;
    std::optional<fs::path> expected;
  };
  // /a/b/c/d climbs to /a/b/c, /a/b, /a and then /; /a/b/c runs out after /, so it has no fourth
  // parent.
  const Case cases[] = {
      {"/Users/x/Downloads/Name Installer.app/Contents/MacOS/Name Installer", "/Users/x/Downloads"},
      {"/a/b/c/d", "/"},
      {"/a/b/c", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bundle_dir_of(c.executable), c.expected) << c.executable;
  // The test binary sits inside OI_TEST_BIN_DIR, so that folder's third parent is the executable's
  // fourth.
  EXPECT_EQ(get_app_bundle_dir(),
            fs::path(OI_TEST_BIN_DIR).parent_path().parent_path().parent_path());
}

class HomeTest : public ::testing::Test {
 protected:
  // HOME is saved here and restored or unset in TearDown, so one test's change does not reach the
  // next test in this process.
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) saved_ = home;
  }
  void TearDown() override {
    if (saved_)
      setenv("HOME", saved_->c_str(), 1);
    else
      unsetenv("HOME");
  }
  static fs::path database_home() { return getpwuid(getuid())->pw_dir; }

 private:
  std::optional<std::string> saved_;
};

TEST_F(HomeTest, HomeComesFromTheEnvironmentElseTheUserDatabase) {
  setenv("HOME", "/tmp/some home", 1);
  EXPECT_EQ(get_home_path(), "/tmp/some home");
  EXPECT_EQ(get_appdata_dir("Quorvia Vexlo").value(),
            "/tmp/some home/Library/Application Support/Quorvia Vexlo");
  EXPECT_FALSE(fs::exists("/tmp/some home"));  // nothing is created

  // An empty HOME is treated the same as an unset one.
  setenv("HOME", "", 1);
  EXPECT_EQ(get_home_path(), database_home());
  unsetenv("HOME");
  EXPECT_EQ(get_home_path(), database_home());
  EXPECT_EQ(get_appdata_dir("N").value(), database_home() / "Library/Application Support/N");
}

TEST(MakeDirExist, CreatesWhatIsMissingAndKeepsWhatIsThere) {
  TempDir tmp("paths");
  // A known creation mask makes the folder mode predictable; restoring it at once leaves other
  // tests unaffected.
  mode_t old_mask = umask(022);
  auto deep = make_dir_exist(tmp / "one/two/three");
  umask(old_mask);
  ASSERT_TRUE(deep);
  EXPECT_EQ(*deep, tmp / "one/two/three");
  EXPECT_TRUE(fs::is_directory(tmp / "one/two/three"));
  struct stat st;
  ASSERT_EQ(stat((tmp / "one/two").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // 0777 less the creation mask

  write_file(tmp / "one/keep.txt", "k");
  EXPECT_EQ(make_dir_exist(tmp / "one").value(), tmp / "one");
  EXPECT_EQ(testing::read_file(tmp / "one/keep.txt"), "k");

  write_file(tmp / "plain", "p");
  // An existing regular file is also returned as success and left as it is.
  EXPECT_EQ(make_dir_exist(tmp / "plain").value(), tmp / "plain");
  EXPECT_TRUE(fs::is_regular_file(tmp / "plain"));

  auto under_file = make_dir_exist(tmp / "plain/sub");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message, "Not a directory");
}

}  // namespace
}  // namespace oi
