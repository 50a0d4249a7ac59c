// Whole installations against a loopback release server with the real 7z
// tool: online, offline, from the backup feed, failing downloads, the old
// application in the system Applications folder, and hostile names.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "install_env.h"
#include "main/install.h"
#include "release.h"
#include "support/log_capture.h"
#include "support/recording_app.h"
#include "support/test_server.h"

namespace oi {
namespace {

using testing::InstallEnv;
using testing::LogCapture;
using testing::random_bytes;
using testing::read_file;
using testing::RecordedEvent;
using testing::RecordingApp;
using testing::Release;
using testing::TestServer;
using testing::write_file;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// The feed the release is published under; components and the installer are served next to it,
// under /releases/.
constexpr const char* kFeedPath = "/releases/latest-mac.yml";
// The backup feed's path is built from the three segments biz/prod/brand that info() passes in.
constexpr const char* kBackupPath = "/config/mac/biz/prod/brand/latest-mac.yml";

// The same setup as the command tests, plus helpers that name the installed folders under the
// private HOME.
class PipelineTest : public ::testing::Test {
 protected:
  AppInfo info(const std::string& feed_url) const {
    return AppInfo{"Vexlo", "com.quorvia.vexlo", feed_url, "biz", "prod", "brand"};
  }
  Settings settings() const {
    return env.settings(server.base_url(), "127.0.0.1", server.url("/bugreport/BugReport.php"));
  }
  fs::path data() const { return env.data_dir("Vexlo"); }
  // The product folder is named after the identifier, inside the product's own data folder.
  fs::path product() const { return data() / "com.quorvia.vexlo"; }
  fs::path cache() const { return data() / "installer-cache"; }
  fs::path installed_app() const { return env.home() / "Applications" / "Vexlo.app"; }

  std::vector<std::string> cache_entries() const {
    std::vector<std::string> names;
    // Names are sorted, so the check against an expected list does not depend on the order the
    // directory is listed in.
    for (auto& e : fs::directory_iterator(cache())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  InstallEnv env;
  TestServer server;
  LogCapture capture;
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
};

// The Result is turned into "success" or its error message, so a failed ASSERT_EQ prints the
// message.
std::string outcome(const Result<void>& result) {
  return result ? "success" : result.error().message;
}

bool is_downloading(const RecordedEvent& e) {
  return e.name == "install_state_changed" && Json::parse(e.payload)["state"] == "Downloading";
}

TEST_F(PipelineTest, FullOnlineInstallation) {
  // Over 50 MiB, so the installer is fetched in ranged parts; random, so
  // neither the archive nor the transfer shrinks it.
  const std::string big = random_bytes(55 * 1024 * 1024 + 123);
  Release release(env.root() / "release", "Vexlo", {{"Contents/Resources/big.bin", big}});
  release.add({"resources", "resources-1.0.zip", {{"resources/app.txt", "resources"}}, {}});
  release.add({"engine", "engine-1.0.7z", {{"engine/bin/run", "engine"}}, {}});
  release.add({"node_modules", "modules-1.0.zip", {{"node_modules.asar_tmp", "asar"}}, {}});
  release.publish(server, kFeedPath);
  server.serve("/bugreport/BugReport.php",
               R"({"version":2,"server_url":")" + server.url("/upload") + "\"}");
  server.serve("/upload", "ok");

  install(info(server.url(kFeedPath)), app, settings());

  // The aggregator runs on beside the installation; wait for its last event.
  ASSERT_TRUE(app->wait_for([](const RecordedEvent& e) {
    // Downloading at 100 is the last event the aggregator sends, so waiting for it makes the event
    // list complete.
    return is_downloading(e) && Json::parse(e.payload)["progress"] == 100.0;
  }));
  const auto events = app->events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0].payload,
            R"({"state":"Parsing","role":null,"progress":null,"total_bytes":null})");
  EXPECT_EQ(events[1].payload,
            R"({"state":"Downloading","role":null,"progress":0.0,"total_bytes":0})");
  std::vector<std::string> others;
  double last_progress = 0;
  // Downloading events after the first two must all carry the release's total size and a progress
  // that never goes down. Every other event is collected in order for the comparison below.
  for (std::size_t i = 2; i < events.size(); ++i) {
    if (!is_downloading(events[i])) {
      others.push_back(events[i].name + " " + events[i].payload);
      continue;
    }
    auto json = Json::parse(events[i].payload);
    EXPECT_EQ(json["total_bytes"], release.total_size());
    EXPECT_GE(json["progress"].get<double>(), last_progress);
    last_progress = json["progress"].get<double>();
  }
  const auto& c = release.components();
  // Installing progress is based only on the three component archives; the installer itself is not
  // counted.
  const double total = static_cast<double>(
      fs::file_size(c[0].archive) + fs::file_size(c[1].archive) + fs::file_size(c[2].archive));
  // Progress is the bytes of the earlier components divided by the total, times 90; e.g. with
  // archives of 100, 200 and 300 bytes, engine starts at 100/600×90 = 15 and node_modules at
  // 300/600×90 = 45. Dumping and parsing again puts the keys in the same form as the normalised
  // events.
  auto installing = [&](const std::string& role, double done) {
    Json payload = {{"state", "Installing"},
                    {"role", role},
                    {"progress", done / total * 90},
                    {"total_bytes", static_cast<std::uint64_t>(total)}};
    return "install_state_changed " + Json::parse(payload.dump()).dump();
  };
  for (auto& o : others) {  // normalise key order for comparison
    auto space = o.find(' ');
    o = o.substr(0, space + 1) + Json::parse(o.substr(space + 1)).dump();
  }
  // Components install in feed order, then the installer with no progress or size, and finally a
  // finished event without an error.
  EXPECT_EQ(
      others,
      (std::vector<std::string>{
          installing("resources", 0), installing("engine", fs::file_size(c[0].archive)),
          installing("node_modules", fs::file_size(c[0].archive) + fs::file_size(c[1].archive)),
          "install_state_changed " +
              Json::parse(
                  R"({"state":"Installing","role":"installer","progress":null,"total_bytes":null})")
                  .dump(),
          "install_finished " + Json::parse(R"({"error":false,"message":null})").dump()}));

  // The application, the components, the manifest; no archive left behind.
  EXPECT_EQ(read_file(installed_app() / "Contents" / "Resources" / "big.bin") == big, true);
  EXPECT_TRUE(fs::exists(installed_app() / "Contents" / "MacOS" / "Vexlo"));
  EXPECT_EQ(read_file(product() / "resources" / "app.txt"), "resources");
  EXPECT_EQ(read_file(product() / "engine" / "bin" / "run"), "engine");
  EXPECT_EQ(read_file(product() / "node_modules.asar"), "asar");
  // The manifest is keyed by role. The node_modules entry points at node_modules.asar, the name
  // its archive's node_modules.asar_tmp entry ends up with.
  auto manifest = Json::parse(read_file(data() / "componments.json"));
  EXPECT_EQ(manifest.size(), 3u);
  EXPECT_EQ(manifest["engine"]["path"], (product() / "engine").string());
  EXPECT_EQ(manifest["engine"]["md5"], testing::md5_hex(c[1].archive));
  EXPECT_EQ(manifest["node_modules"]["path"], (product() / "node_modules.asar").string());
  // After a successful run, the cache holds no archive.
  EXPECT_TRUE(cache_entries().empty());

  // Fetched in ranged parts, each request carrying the version query.
  std::set<std::string> ranges;
  for (auto& r : server.requests_for("/releases/Vexlo-2.0.7z")) {
    EXPECT_EQ(r.query, "t=2.0");
    if (auto range = r.header("Range")) ranges.insert(*range);
  }
  // At least two different Range headers show that the installer was fetched in parts rather than
  // in one request.
  EXPECT_GE(ranges.size(), 2u);

  // The installer is cached under a lowercase name made from the product name and version, then
  // extracted into the home Applications folder.
  const auto archive = (cache() / "vexlo-2.0.7z").string();
  EXPECT_TRUE(capture.contains("install biz/prod/brand, name: Vexlo, com.quorvia.vexlo, feed " +
                               server.url(kFeedPath)));
  EXPECT_TRUE(capture.contains("get config finish, version: 2.0"));
  EXPECT_TRUE(capture.contains("total download size: " + std::to_string(release.total_size())));
  EXPECT_TRUE(capture.contains("Download finished"));
  EXPECT_TRUE(capture.contains("write components.json"));
  EXPECT_TRUE(capture.contains("run installer: [\"x\", \"-y\", \"" + archive + "\", \"-o" +
                               env.home().string() + "/Applications/\"]"));
  EXPECT_TRUE(capture.contains("command exit status Some(0)"));
  EXPECT_TRUE(capture.contains("installer completed"));
  EXPECT_TRUE(capture.contains("Removed installer file"));
  EXPECT_FALSE(capture.contains_fragment("failed to install app"));

  // Launched once; a success never contacts the upload address.
  EXPECT_EQ(env.opened(), std::vector<std::string>{installed_app().string()});
  // The upload handler is served, but it must get no request, because reports go out only for
  // failures.
  EXPECT_TRUE(server.requests_for("/upload").empty());
  EXPECT_TRUE(env.prompts().empty());
}

TEST_F(PipelineTest, OfflineModeTakesEveryFileFromBesideTheFeedFile) {
  Release release(env.root() / "offline", "Vexlo");
  release.add({"resources", "resources.zip", {{"resources/a.txt", "a"}}, {}});
  // The feed names its files by absolute addresses; offline only their names count.
  write_file(release.dir() / "latest-mac.yml", release.feed("https://dl.example.invalid/files/"));
  // An address that is not an http address is read as a local file. Each file is then copied from
  // the feed file's folder by the last part of its name.
  const auto feed_path = (release.dir() / "latest-mac.yml").string();

  ASSERT_EQ(outcome(run_install(info(feed_path), app, settings())), "success");
  EXPECT_TRUE(capture.contains("offline mode, use local yml " + feed_path));
  EXPECT_TRUE(fs::exists(installed_app() / "Contents" / "MacOS" / "Vexlo"));
  EXPECT_EQ(read_file(product() / "resources" / "a.txt"), "a");
  EXPECT_TRUE(capture.contains("copy " + release.installer().string() + " success"));
  // An offline run sends no request at all, not even for the error-report configuration.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PipelineTest, AddressesThatAreNotLowerCaseHttpAreFilePaths) {
  Release release(env.root() / "release", "Vexlo");
  release.publish(server, kFeedPath);
  // An upper-case scheme and a bare word are both treated as local paths, which do not exist, so
  // both fail at parsing.
  for (const auto& feed_url : {"HTTP" + server.url(kFeedPath).substr(4), std::string("abc")}) {
    SCOPED_TRACE(feed_url);
    capture.clear();
    auto result = run_install(info(feed_url), app, settings());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Failed to parse yml");
    EXPECT_TRUE(capture.contains("offline mode, use local yml " + feed_url));
    EXPECT_TRUE(capture.contains_fragment("Failed to parse yml: "));
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PipelineTest, FeedComesFromTheBackupAddressWhenItsOwnIsUnreachable) {
  Release release(env.root() / "release", "Vexlo");
  release.add({"resources", "resources.zip", {{"resources/a.txt", "a"}}, {}});
  // Relative addresses resolve against the unreachable feed address, so the
  // backup feed names its files absolutely.
  server.serve(kBackupPath, release.feed(server.url("/files/")));
  server.serve_file("/files/" + release.installer().filename().string(), release.installer());
  server.serve_file("/files/resources.zip", release.components()[0].archive);
  std::string unreachable;
  {
    // The server is destroyed at the end of this block, so its address now refuses connections.
    TestServer closed;
    unreachable = closed.url(kFeedPath);
  }
  ASSERT_EQ(outcome(run_install(info(unreachable), app, settings())), "success");
  // The backup feed is asked for once, and the files it names absolutely are fetched from the live
  // server.
  EXPECT_EQ(server.requests_for(kBackupPath).size(), 1u);
  EXPECT_TRUE(fs::exists(installed_app()));
}

TEST_F(PipelineTest, AFailedComponentFailsTheRunAndKeepsTheArchives) {
  Release release(env.root() / "release", "Vexlo");
  release.add({"resources", "resources.zip", {{"resources/a.txt", "a"}}, {}});
  release.add({"engine", "engine.7z", {{"engine/x", "x"}}, {}});
  release.publish(server, kFeedPath);
  // The engine archive is removed after publishing, so its download fails while resources and the
  // installer still succeed.
  server.remove("/releases/engine.7z");

  auto result = run_install(info(server.url(kFeedPath)), app, settings());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Download failed");
  EXPECT_TRUE(capture.contains("Download finished"));
  // The archives that did download stay in the cache, but nothing is extracted into the product
  // folder, no manifest is written and no application is installed.
  EXPECT_EQ(cache_entries(), (std::vector<std::string>{"resources.zip", "vexlo-2.0.7z"}));
  EXPECT_TRUE(fs::is_empty(product()));
  EXPECT_FALSE(fs::exists(data() / "componments.json"));
  EXPECT_FALSE(fs::exists(env.home() / "Applications"));
}

TEST_F(PipelineTest, AHostileRoleFailsTheRunWithoutTouchingAnythingOutside) {
  Release release(env.root() / "release", "Vexlo");
  release.add({"../../victim", "victim.zip", {{"victim/new.txt", "new"}}, {}});
  release.publish(server, kFeedPath);
  // This file sits where the role's ../.. would lead, so the checks can show it is neither changed
  // nor joined by new files.
  write_file(env.home() / "Library" / "victim" / "keep.txt", "keep");

  auto result = run_install(info(server.url(kFeedPath)), app, settings());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Download failed");
  EXPECT_TRUE(capture.contains("invalid component role: \"../../victim\""));
  EXPECT_EQ(read_file(env.home() / "Library" / "victim" / "keep.txt"), "keep");
  EXPECT_FALSE(fs::exists(env.home() / "Library" / "victim" / "new.txt"));
  // The role is refused before its archive is requested from the server.
  EXPECT_TRUE(server.requests_for("/releases/victim.zip").empty());
}

class OldApplicationTest : public PipelineTest {
 protected:
  // Each test starts with a published release, an old application in the system Applications
  // folder, and an unrelated application that must survive.
  void SetUp() override {
    Release release(env.root() / "release", "Vexlo");
    release.add({"resources", "resources.zip", {{"resources/a.txt", "a"}}, {}});
    release.publish(server, kFeedPath);
    write_file(old_app() / "Contents" / "MacOS" / "Vexlo", "old");
    write_file(env.system_applications() / "Other.app" / "keep", "keep");
  }
  fs::path old_app() const { return env.system_applications() / "Vexlo.app"; }
  // The user's own removal fails on a file that even root may not delete.
  void make_old_app_undeletable() {
    // GTEST_SKIP here returns only from this helper, which is why each caller checks IsSkipped
    // itself.
    if (!testing::run_shell("chattr +i '" + (old_app() / "Contents" / "MacOS" / "Vexlo").string() +
                            "' 2>/dev/null"))
      GTEST_SKIP() << "chattr +i is not available here";
  }
  std::string expected_prompt() const {
    // osascript logs its arguments joined by spaces, so the expected line is -e followed by an rm
    // -rf script with the path in escaped quotes, run with administrator privileges.
    return "-e do shell script \"rm -rf \\\"" + old_app().string() +
           "\\\"\" with administrator privileges";
  }
};

TEST_F(OldApplicationTest, IsRemovedWithTheUsersRightsWithoutAPrompt) {
  ASSERT_EQ(outcome(run_install(info(server.url(kFeedPath)), app, settings())), "success");
  EXPECT_FALSE(fs::exists(old_app()));
  EXPECT_TRUE(fs::exists(env.system_applications() / "Other.app" / "keep"));
  EXPECT_TRUE(env.prompts().empty());
  EXPECT_TRUE(fs::exists(installed_app()));
}

TEST_F(OldApplicationTest, FallsBackToTheAdministratorPrompt) {
  make_old_app_undeletable();
  if (IsSkipped()) return;
  ASSERT_EQ(outcome(run_install(info(server.url(kFeedPath)), app, settings())), "success");
  EXPECT_EQ(env.prompts(), std::vector<std::string>{expected_prompt()});
  EXPECT_TRUE(fs::exists(installed_app()));
}

TEST_F(OldApplicationTest, ACancelledPromptFailsTheRunAndKeepsWhatWasWritten) {
  make_old_app_undeletable();
  if (IsSkipped()) return;
  // The refusal text holds quotes, a backslash and a newline, to show it reaches the finished
  // event and the log unchanged.
  const std::string refusal = "execution error: User \"canceled\" \\ (-128)\n";
  env.set_prompt_cancelled(refusal);

  install(info(server.url(kFeedPath)), app, settings());

  auto finished = app->events_named("install_finished");
  ASSERT_EQ(finished.size(), 1u);
  auto json = Json::parse(finished[0].payload);
  EXPECT_EQ(json["error"], true);
  EXPECT_EQ(json["message"], refusal);
  // The raw payload must hold the JSON-escaped form of the quotes, backslash and newline.
  EXPECT_NE(finished[0].payload.find(R"(User \"canceled\" \\ (-128)\n)"), std::string::npos);
  EXPECT_TRUE(capture.contains("failed to install app: " + refusal));
  EXPECT_EQ(env.prompts(), std::vector<std::string>{expected_prompt()});
  // Components and the manifest written before the prompt remain, but the application itself is
  // never extracted.
  EXPECT_EQ(read_file(product() / "resources" / "a.txt"), "a");
  EXPECT_TRUE(fs::exists(data() / "componments.json"));
  EXPECT_FALSE(fs::exists(env.home() / "Applications"));
  EXPECT_TRUE(env.opened().empty());
}

TEST_F(PipelineTest, NamesThatAreNotOneFolderEntryAreRefusedBeforeAnythingHappens) {
  Release release(env.root() / "release", "Vexlo");
  release.publish(server, kFeedPath);
  write_file(env.system_applications() / "keep.txt", "keep");
  struct Case {
    std::string name, app_id, message;
  };
  const std::vector<Case> cases = {
      {"../../evil", "com.quorvia.vexlo", "Invalid product name: ../../evil"},
      {"..", "com.quorvia.vexlo", "Invalid product name: .."},
      {"", "com.quorvia.vexlo", "Invalid product name: "},
      {"Vexlo", "../..", "Invalid product identifier: ../.."},
      {"Vexlo", "a/b", "Invalid product identifier: a/b"},
      {"Vexlo", ".", "Invalid product identifier: ."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Finished events add up across cases, so each case compares against the count recorded before
    // it.
    auto before = app->events_named("install_finished").size();
    install(AppInfo{c.name, c.app_id, server.url(kFeedPath), "biz", "prod", "brand"}, app,
            settings());
    auto finished = app->events_named("install_finished");
    ASSERT_EQ(finished.size(), before + 1);
    EXPECT_EQ(Json::parse(finished.back().payload),
              (Json{{"error", true}, {"message", c.message}}));
  }
  // The home folder stays empty and the server gets no request: each name is refused before any
  // folder is made or any fetch starts.
  EXPECT_TRUE(fs::is_empty(env.home()));
  EXPECT_EQ(read_file(env.system_applications() / "keep.txt"), "keep");
  EXPECT_TRUE(server.requests().empty());
  // Each refused run emits exactly one event, its install_finished.
  EXPECT_EQ(app->events().size(), cases.size());
}

}  // namespace
}  // namespace oi
