// Installing components into the product folder with the real 7z tool, and
// the manifest componments.json.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "install_env.h"
#include "main/install.h"
#include "support/log_capture.h"
#include "support/recording_app.h"

namespace oi {
namespace {

using testing::InstallEnv;
using testing::LogCapture;
using testing::make_archive;
using testing::read_file;
using testing::RecordingApp;
using testing::write_file;
namespace fs = std::filesystem;
using Json = nlohmann::json;

class ComponentsTest : public ::testing::Test {
 protected:
  // The product folder and the cache are siblings under data, where the manifest is also written.
  fs::path product() const { return env.root() / "data" / "com.example.app"; }
  fs::path cache() const { return env.root() / "data" / "installer-cache"; }

  // An archive in the cache folder holding the given files (relative paths).
  LocalComponent archive(const std::string& role, const std::string& name,
                         const std::vector<std::pair<std::string, std::string>>& files,
                         std::uint64_t size = 1) {
    // Each archive gets its own staging folder named after the archive, so files from different
    // archives do not mix.
    const auto staging = env.root() / "staging" / name;
    for (const auto& [path, content] : files) write_file(staging / path, content);
    fs::create_directories(cache());
    auto file = make_archive(staging, cache() / name);
    // Version and md5 are derived from the role so the manifest records can be rebuilt and checked
    // by hand.
    return LocalComponent{role, "1.0." + role, size, "md5-" + role, file.string()};
  }

  std::vector<Json> installing_events() const {
    std::vector<Json> out;
    for (auto& event : app.events_named("install_state_changed"))
      out.push_back(Json::parse(event.payload));
    return out;
  }

  InstallEnv env;
  LogCapture capture;
  RecordingApp app;
};

TEST_F(ComponentsTest, UnpacksEachComponentReportsProgressAndWritesTheManifest) {
  fs::create_directories(product());
  // The stale file must vanish, which shows the role's old folder is removed before the new
  // archive is extracted.
  write_file(product() / "resources" / "stale.txt", "from an earlier version");
  write_file(product() / "node_modules.asar", "old asar");
  // Sizes total 1000. The Installing events match completed bytes ÷ total × 90: 0 before
  // resources, 100/1000×90 = 9 before engine, and 400/1000×90 = 36 before node_modules.
  auto resources = archive("resources", "resources.zip", {{"resources/app.txt", "new"}}, 100);
  auto engine = archive("engine", "engine.7z", {{"engine/bin/run", "engine"}}, 300);
  // An archive holding node_modules.asar_tmp has it renamed over the existing node_modules.asar.
  auto modules =
      archive("node_modules", "modules.zip", {{"node_modules.asar_tmp", "new asar"}}, 600);
  std::vector<const LocalComponent*> list = {&resources, &engine, &modules};

  ASSERT_TRUE(install_components(list, product(), app));

  auto events = app.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload,
            R"({"state":"Installing","role":"resources","progress":0.0,"total_bytes":1000})");
  EXPECT_EQ(events[1].payload,
            R"({"state":"Installing","role":"engine","progress":9.0,"total_bytes":1000})");
  EXPECT_EQ(events[2].payload,
            R"({"state":"Installing","role":"node_modules","progress":36.0,"total_bytes":1000})");

  EXPECT_FALSE(fs::exists(product() / "resources" / "stale.txt"));
  EXPECT_EQ(read_file(product() / "resources" / "app.txt"), "new");
  EXPECT_EQ(read_file(product() / "engine" / "bin" / "run"), "engine");
  EXPECT_EQ(read_file(product() / "node_modules.asar"), "new asar");
  EXPECT_FALSE(fs::exists(product() / "node_modules.asar_tmp"));
  // Every archive is deleted from the cache after a successful install.
  for (auto* c : list) EXPECT_FALSE(fs::exists(*c->path)) << *c->path;

  EXPECT_TRUE(capture.contains("removing old component dir: resources"));
  EXPECT_TRUE(capture.contains("Extracting file: " + *resources.path + " to \"" +
                               product().string() + "\""));
  EXPECT_TRUE(capture.contains("rename node_modules.asar_tmp to node_modules.asar"));

  const auto manifest_path = env.root() / "data" / "componments.json";
  ASSERT_TRUE(write_components_json(manifest_path, product(), list));
  const auto text = read_file(manifest_path);
  // The manifest is written compactly, with no spaces or newlines.
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;
  auto manifest = Json::parse(text);
  ASSERT_EQ(manifest.size(), 3u);
  // Each record is complete, with its keys in declaration order.
  for (auto* c : {&resources, &engine}) {
    // Keys must appear in the order role, version, size, md5, path, and the path is the product
    // folder joined with the role.
    const auto record = "\"" + c->role + "\":{\"role\":\"" + c->role + "\",\"version\":\"" +
                        c->version + "\",\"size\":" + std::to_string(c->size) + ",\"md5\":\"" +
                        c->md5 + "\",\"path\":\"" + (product() / c->role).string() + "\"}";
    EXPECT_NE(text.find(record), std::string::npos) << record << "\n" << text;
  }
  // For node_modules the path points at the renamed asar file rather than a folder.
  EXPECT_EQ(manifest["node_modules"]["path"], (product() / "node_modules.asar").string());
}

TEST_F(ComponentsTest, NodeModulesFolderIsNamedAsItIsAndTheLaterRoleWins) {
  auto first = archive("node_modules", "first.zip", {{"node_modules/a.js", "1"}}, 5);
  auto second = archive("node_modules", "second.7z", {{"node_modules/b.js", "2"}}, 7);
  std::vector<const LocalComponent*> list = {&first, &second};
  fs::create_directories(product());
  ASSERT_TRUE(install_components(list, product(), app));
  // The second archive replaces the folder the first one extracted, so a.js is gone.
  EXPECT_FALSE(fs::exists(product() / "node_modules" / "a.js"));
  EXPECT_TRUE(fs::exists(product() / "node_modules" / "b.js"));
  EXPECT_FALSE(capture.contains("rename node_modules.asar_tmp to node_modules.asar"));

  const auto manifest_path = env.root() / "data" / "componments.json";
  ASSERT_TRUE(write_components_json(manifest_path, product(), list));
  auto manifest = Json::parse(read_file(manifest_path));
  // The manifest is keyed by role, so the later duplicate's record (size 7) is the one kept.
  ASSERT_EQ(manifest.size(), 1u);
  EXPECT_EQ(manifest["node_modules"]["size"], 7);
  EXPECT_EQ(manifest["node_modules"]["path"], (product() / "node_modules").string());
}

TEST_F(ComponentsTest, EmptyListAndZeroTotal) {
  const auto manifest_path = env.root() / "componments.json";
  ASSERT_TRUE(install_components({}, product(), app));
  EXPECT_TRUE(app.events().empty());
  ASSERT_TRUE(write_components_json(manifest_path, product(), {}));
  // An empty list sends no events and still writes an empty JSON object.
  EXPECT_EQ(read_file(manifest_path), "{}");

  auto only = archive("empty", "empty.zip", {{"empty/x", ""}}, 0);
  fs::create_directories(product());
  ASSERT_TRUE(install_components({&only}, product(), app));
  ASSERT_EQ(app.events().size(), 1u);
  // With a total of 0 the progress is null instead of a division by zero.
  EXPECT_EQ(app.events()[0].payload,
            R"({"state":"Installing","role":"empty","progress":null,"total_bytes":0})");
}

TEST_F(ComponentsTest, AnArchiveThatCannotBeUnpackedStopsTheRestAndStays) {
  fs::create_directories(product());
  write_file(cache() / "broken.zip", "not an archive at all");
  LocalComponent broken{"broken", "1", 1, "", (cache() / "broken.zip").string()};
  auto later = archive("later", "later.zip", {{"later/x", "x"}});
  // Extraction stops at the first failure: the later archive is neither extracted nor deleted, and
  // the broken one stays in the cache.
  auto result = install_components({&broken, &later}, product(), app);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Unknown file format.");
  EXPECT_TRUE(capture.contains("Failed to extract file: " + *broken.path));
  EXPECT_TRUE(fs::exists(*broken.path));
  EXPECT_TRUE(fs::exists(*later.path));
  EXPECT_FALSE(fs::exists(product() / "later"));
}

TEST_F(ComponentsTest, RolesThatLeaveTheProductFolderTouchNothing) {
  fs::create_directories(product());
  const auto outside = env.root() / "data" / "victim";
  write_file(outside / "keep.txt", "keep");
  for (const std::string& role :
       std::vector<std::string>{"../victim", "..", ".", "", "a/b", std::string("x\0y", 3)}) {
    // The archive is rebuilt each round because a rejected role must leave it in place, and the
    // same staging folder is overwritten.
    auto component = archive("ok", "hostile.zip", {{"x/y", "z"}});
    // The role is changed after building, so only the role decides rejection.
    component.role = role;
    auto result = install_components({&component}, product(), app);
    ASSERT_FALSE(result) << role;
    EXPECT_TRUE(fs::exists(outside / "keep.txt")) << role;
    EXPECT_TRUE(fs::exists(*component.path)) << role;
  }
  EXPECT_TRUE(fs::exists(product()));
  // No events show that the role is rejected before any progress is reported.
  EXPECT_TRUE(app.events().empty());
}

TEST_F(ComponentsTest, ManifestThatCannotBeWrittenIsAnError) {
  auto component = archive("a", "a.zip", {{"a/x", "x"}});
  // The parent folder does not exist, so the manifest write fails and returns false.
  EXPECT_FALSE(
      write_components_json(env.root() / "missing" / "componments.json", product(), {&component}));
}

}  // namespace
}  // namespace oi
