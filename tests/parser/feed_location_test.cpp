// Where the feed comes from: "--feed-url", FEED_URL, or the local feed file
// beside the test bundle (test-bundle/application/latest-mac.yml).
#include "main/feed_location.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace oi {
namespace {

namespace fs = std::filesystem;

// The folder that holds Tests.app, where the installer looks for "application/".
fs::path bundle_dir() {
  // Each parent_path call drops one trailing component, so a value such as
  // /b/Tests.app/Contents/MacOS gives /b.
  return fs::path(OI_TEST_BIN_DIR).parent_path().parent_path().parent_path();
}

// The kind of entry LocalFeed leaves at the feed path: nothing, a regular file, or a directory
// carrying the file's name.
enum class Local { None, File, Folder };

// Puts (or removes) the local feed entry for the life of the object.
class LocalFeed {
 public:
  // The whole "application/" folder is removed first, so an entry left by an earlier case cannot
  // change this case's result.
  explicit LocalFeed(Local kind) {
    fs::remove_all(folder());
    if (kind == Local::File) testing::write_file(path(), "version: 1\n");
    if (kind == Local::Folder) fs::create_directories(path());
  }
  // Removing the folder again on destruction leaves the bundle directory without "application/"
  // after each case, also when an expectation inside the case failed.
  ~LocalFeed() { fs::remove_all(folder()); }
  // Static, so the test can compute the expected local path without an instance.
  static fs::path folder() { return bundle_dir() / "application"; }
  static fs::path path() { return folder() / "latest-mac.yml"; }
};

// Sets or clears FEED_URL for the object's lifetime. An unset variable (nullopt) is a different
// case from an empty string, and the destructor always unsets it rather than restoring a value
// that was there before.
class FeedUrlVariable {
 public:
  explicit FeedUrlVariable(const std::optional<std::string>& value) {
    if (value) {
      // The overwrite flag 1 replaces whatever value an earlier case or the environment left.
      setenv("FEED_URL", value->c_str(), 1);
    } else {
      unsetenv("FEED_URL");
    }
  }
  ~FeedUrlVariable() { unsetenv("FEED_URL"); }
};

// All cases that can reach the local feed file share one folder, so they run
// in one test, one after the other.
TEST(FeedLocation, PrecedenceOfSwitchVariableAndLocalFile) {
  // This is the expected result whenever the local entry decides; it is also the exact path
  // expected in the "check local yml path" record.
  const std::string local = LocalFeed::path().string();
  // env nullopt means FEED_URL is unset, and expected nullopt means no feed location was found;
  // args is passed unchanged, program name included.
  struct Case {
    std::string name;
    std::optional<std::string> env;
    std::vector<std::string> args;
    Local local;
    std::optional<std::string> expected;
  };
  // The cases rank the sources: the first "--feed-url" with a following argument, then FEED_URL,
  // then the local entry. A value ending in "/" gets "latest-mac.yml" appended, and an empty
  // switch value skips the variable altogether.
  const std::vector<Case> cases = {
      {"variable ending in / names the feed file in it",
       "https://h/feed/",
       {"app"},
       Local::File,
       "https://h/feed/latest-mac.yml"},
      {"switch beats variable",
       "https://env/",
       {"app", "--feed-url", "https://cli/x.yml"},
       Local::File,
       "https://cli/x.yml"},
      {"switch value ending in / is completed",
       std::nullopt,
       {"app", "--feed-url", "https://c/d/"},
       Local::None,
       "https://c/d/latest-mac.yml"},
      {"only the first switch counts",
       std::nullopt,
       {"app", "--feed-url", "https://first/", "--feed-url", "https://second/"},
       Local::None,
       "https://first/latest-mac.yml"},
      {"a switch value that is itself the switch is taken",
       std::nullopt,
       {"app", "--feed-url", "--feed-url", "https://later/"},
       Local::None,
       "--feed-url"},
      {"empty switch value drops the variable, the local file decides",
       "https://env/",
       {"app", "--feed-url", ""},
       Local::File,
       local},
      {"empty switch value, no local file",
       "https://env/",
       {"app", "--feed-url", ""},
       Local::None,
       std::nullopt},
      {"switch as last argument is ignored",
       "https://env/a.yml",
       {"app", "--feed-url"},
       Local::File,
       "https://env/a.yml"},
      {"switch with = is not recognised",
       std::nullopt,
       {"app", "--feed-url=https://x/"},
       Local::None,
       std::nullopt},
      {"empty variable, the local file decides", "", {"app"}, Local::File, local},
      {"nothing anywhere", std::nullopt, {"app"}, Local::None, std::nullopt},
      {"a folder named latest-mac.yml counts", std::nullopt, {"app"}, Local::Folder, local},
      {"no arguments at all", std::nullopt, {}, Local::File, local},
  };
  // The guards are built per case and destroyed at the end of each iteration, so every case starts
  // from a fresh folder and variable.
  for (const Case& c : cases) {
    // Failures inside the loop are labelled with the case name.
    SCOPED_TRACE(c.name);
    LocalFeed feed(c.local);
    FeedUrlVariable variable(c.env);
    testing::LogCapture capture;
    EXPECT_EQ(get_feed_url_from_env(c.args), c.expected);

    // The variable is logged with its value whenever it is set, even when it is empty or the
    // switch wins; when it is unset, no record of that kind may appear at all.
    if (c.env) {
      EXPECT_TRUE(capture.contains("get feed url from env: " + *c.env));
    } else {
      EXPECT_FALSE(capture.contains_fragment("get feed url from env"));
    }
    // The arguments are always logged through text::debug_list, also for an empty list.
    EXPECT_TRUE(capture.contains("args: " + text::debug_list(c.args)));
    // Whether the local path was checked is inferred from the result. With no local entry, only a
    // case that found nothing reached the check; with an entry, only a case whose result is the
    // local path did. For example, "switch beats variable" has a File entry but expects the switch
    // value, so no check record is allowed.
    const bool consulted_local =
        c.local == Local::None ? !c.expected.has_value() : c.expected == local;
    if (consulted_local) {
      // Both File and Folder report "exist true", which matches a folder counting as the feed.
      EXPECT_TRUE(capture.contains("check local yml path: " + local + ", exist " +
                                   (c.local == Local::None ? "false" : "true")));
    } else {
      EXPECT_FALSE(capture.contains_fragment("check local yml path"));
    }
    // Every record written during the call, from any step, must carry the target
    // "online_installer".
    for (const auto& record : capture.records()) EXPECT_EQ(record.target, "online_installer");
  }
}

// A variable holding a byte that cannot occur in UTF-8 is dropped without any env record; the
// completed switch value decides.
TEST(FeedLocation, VariableThatIsNotTextIsIgnoredSilently) {
  FeedUrlVariable variable(std::string("https://h/\xff/"));
  testing::LogCapture capture;
  EXPECT_EQ(get_feed_url_from_env({"app", "--feed-url", "https://c/"}), "https://c/latest-mac.yml");
  EXPECT_FALSE(capture.contains_fragment("get feed url from env"));
}

// The result must equal the argv that gtest recorded, element for element and in order.
TEST(FeedLocation, ProcessArgumentsAreTheCommandLine) {
  EXPECT_EQ(process_arguments(), ::testing::internal::GetArgvs());
}

}  // namespace
}  // namespace oi
