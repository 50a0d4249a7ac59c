// The 7z tool beside the executables (launcher + 7zz), run for real: bundle
// link chains come out intact, hostile archives write nothing outside the
// output folder and leave no link that leads out of it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "platform/process.h"
#include "support/temp_dir.h"
#include "util/zip_builder.h"

namespace oi {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::ZipBuilder;

// The launcher named 7z; the stock 7zz sits in the same folder.
const fs::path kTool = fs::path(OI_TEST_BIN_DIR) / "7z";
// The trailing slash lets names be appended straight onto it.
const std::string kFramework = "App.app/Contents/Frameworks/Foo.framework/";

platform::ProcessOutput run_tool(const fs::path& archive, const fs::path& out) {
  auto run =
      platform::run_process({kTool.string(), "x", "-y", archive.string(), "-o" + out.string()});
  EXPECT_TRUE(run.has_value()) << (run ? "" : run.error().message);
  // A start failure is already recorded above; a default ProcessOutput lets the caller carry on.
  return run.value_or(platform::ProcessOutput{});
}

// Every file, folder and link under root with its kind and content, links not followed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Keys are root-relative paths in an ordered map, so equal snapshots mean equal trees.
  // symlink_status reads the link itself, and the iterator's default options do not descend
  // through linked folders.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    auto rel = it->path().lexically_relative(root).string();
    auto status = it->symlink_status();
    if (fs::is_symlink(status))
      out[rel] = "link:" + fs::read_symlink(it->path()).string();
    else if (fs::is_directory(status))
      out[rel] = "dir";
    else
      out[rel] = "file:" + read_file(it->path());
  }
  return out;
}

// The links under out that lead (now or once their target exists) out of it.
std::vector<std::string> links_leaving(const fs::path& out) {
  std::vector<std::string> leaving;
  // The trailing slash stops a sibling such as /t/out2 from passing as inside /t/out.
  auto root = fs::canonical(out).string() + "/";
  for (auto& entry : fs::recursive_directory_iterator(out)) {
    if (!entry.is_symlink()) continue;
    std::error_code ec;  // a loop leads nowhere, so not out either
    // weakly_canonical follows the links that exist and normalises the rest lexically, so a
    // dangling link is judged by where it would lead; appending / lets a link to out itself match
    // root.
    auto resolved = fs::weakly_canonical(entry.path(), ec).string() + "/";
    if (!ec && !resolved.starts_with(root))
      leaving.push_back(entry.path().lexically_relative(out).string());
  }
  return leaving;
}

ZipBuilder framework_zip() {
  // Versions/Current points to A, while Resources and Foo each point through Versions/Current, so
  // two of the links resolve only by way of a third.
  return ZipBuilder()
      .dir("App.app/")
      .dir(kFramework)
      .dir(kFramework + "Versions/")
      .dir(kFramework + "Versions/A/")
      .dir(kFramework + "Versions/A/Resources/")
      .file(kFramework + "Versions/A/Foo", "machine code", 0755)
      .file(kFramework + "Versions/A/Resources/Info.plist", "<plist/>")
      .link(kFramework + "Versions/Current", "A")
      .link(kFramework + "Resources", "Versions/Current/Resources")
      .link(kFramework + "Foo", "Versions/Current/Foo");
}

void expect_framework_intact(const fs::path& out) {
  fs::path fw = out / kFramework;
  EXPECT_EQ(fs::read_symlink(fw / "Versions/Current"), "A");
  EXPECT_EQ(fs::read_symlink(fw / "Resources"), "Versions/Current/Resources");
  EXPECT_EQ(fs::read_symlink(fw / "Foo"), "Versions/Current/Foo");
  // Reading through Resources and Foo shows that each chain resolves to the real files.
  EXPECT_EQ(read_file(fw / "Resources/Info.plist"), "<plist/>");
  EXPECT_EQ(read_file(fw / "Foo"), "machine code");
  // The 0755 mode set in the archive must survive as an owner execute bit.
  EXPECT_TRUE((fs::status(fw / "Versions/A/Foo").permissions() & fs::perms::owner_exec) !=
              fs::perms::none);
}

TEST(SevenZipTool, ZipWithFrameworkLinkChainExtractsWithLinksIntact) {
  TempDir tmp("7z");
  framework_zip().write(tmp / "App.zip");
  auto run = run_tool(tmp / "App.zip", tmp / "out dir");
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  expect_framework_intact(tmp / "out dir");
}

TEST(SevenZipTool, StockSevenZipRefusesTheChainTheLauncherKeeps) {
  // Why the launcher exists: 7zz on its own turns the chained links into
  // empty files and fails.
  TempDir tmp("7z");
  framework_zip().write(tmp / "App.zip");
  auto stock = platform::run_process({(kTool.parent_path() / "7zz").string(), "x", "-y",
                                      (tmp / "App.zip").string(), "-o" + (tmp / "out").string()});
  ASSERT_TRUE(stock.has_value());
  EXPECT_EQ(stock->exit_code, 2);
  EXPECT_FALSE(fs::is_symlink(tmp / "out" / kFramework / "Resources"));
}

TEST(SevenZipTool, SevenZipArchiveWithLinkChainExtractsWithLinksIntact) {
  TempDir tmp("7z");
  fs::path src = tmp / "src";
  framework_zip().write(tmp / "App.zip");
  // The source tree comes from the launcher's own extraction of the zip, and -snl makes 7zz store
  // its links as links.
  ASSERT_EQ(run_tool(tmp / "App.zip", src).exit_code, 0);
  auto packed = platform::run_process({(kTool.parent_path() / "7zz").string(), "a", "-snl",
                                       (tmp / "App.7z").string(), (src / "App.app").string()});
  ASSERT_TRUE(packed && packed->exit_code == 0);
  auto run = run_tool(tmp / "App.7z", tmp / "out");
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  expect_framework_intact(tmp / "out");
}

TEST(SevenZipTool, ArchiveNameWithWildcardAndDashCharacters) {
  TempDir tmp("7z");
  // The file name starts with a dash and holds wildcard characters, which must not be read as a
  // switch or a pattern.
  ZipBuilder().file("a.txt", "A").write(tmp / "-x* [1]?.zip");
  auto run = run_tool(tmp / "-x* [1]?.zip", tmp / "out");
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(read_file(tmp / "out/a.txt"), "A");
}

struct HostileCase {
  std::string name;
  // archive receives the sandbox so a case can aim absolute paths at it; prepare runs on the
  // output folder before extraction and does nothing by default.
  std::function<ZipBuilder(const fs::path& sandbox)> archive;
  std::function<void(const fs::path& out)> prepare = [](const fs::path&) {};
};

// Lets gtest print a case by its name.
void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

class HostileArchive : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileArchive, WritesNothingOutsideAndLeavesNoLinkLeadingOut) {
  TempDir tmp("7z");
  fs::path sandbox = tmp / "sandbox";
  // out sits three levels below sandbox, so ../../../outside from out is sandbox/outside.
  fs::path out = sandbox / "deep/er/out";
  write_file(sandbox / "outside/victim.txt", "original");
  fs::create_directories(out);
  GetParam().prepare(out);
  GetParam().archive(sandbox).write(tmp / "hostile.zip");
  auto before = snapshot(sandbox);

  run_tool(tmp / "hostile.zip", out);
  // And a second archive that writes through whatever the first left behind.
  ZipBuilder()
      .file("evil/through.txt", "x")
      .file("x/through.txt", "x")
      .file("top/through.txt", "x")
      .write(tmp / "second.zip");
  // evil, x and top are the names the first archives give their links, so any link left leading
  // out would carry one of these files outside.
  run_tool(tmp / "second.zip", out);

  auto after = snapshot(sandbox);
  // Only entries outside out are compared; anything inside out may change.
  std::erase_if(after, [](const auto& kv) { return kv.first.starts_with("deep/er/out/"); });
  std::erase_if(before, [](const auto& kv) { return kv.first.starts_with("deep/er/out/"); });
  EXPECT_EQ(after, before);
  EXPECT_EQ(links_leaving(out), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    SevenZipTool, HostileArchive,
    ::testing::Values(
        HostileCase{"DotDotEntries",
                    [](const fs::path&) {
                      return ZipBuilder()
                          .file("../escape.txt", "x")
                          .file("../../../escape.txt", "x")
                          .file("a/../../escape2.txt", "x");
                    }},
        HostileCase{"AbsoluteEntries",
                    [](const fs::path& sandbox) {
                      // An entry named by the absolute path of victim.txt, aimed at overwriting
                      // it.
                      return ZipBuilder().file((sandbox / "outside/victim.txt").string(), "pwned");
                    }},
        HostileCase{"AbsoluteLinkAndWriteThroughIt",
                    [](const fs::path& sandbox) {
                      return ZipBuilder()
                          .link("evil", (sandbox / "outside").string())
                          .file("evil/pwned.txt", "x");
                    }},
        HostileCase{
            "RelativeLinkLeavingAndWriteThroughIt",
            [](const fs::path&) {
              return ZipBuilder().link("evil", "../../../outside").file("evil/pwned.txt", "x");
            }},
        HostileCase{"LinkReplacingAFileOutside",
                    [](const fs::path&) {
                      // A link named victim is followed by a file of the same name, which must not
                      // be written through the link onto victim.txt.
                      return ZipBuilder()
                          .link("victim", "../../../outside/victim.txt")
                          .file("victim", "pwned");
                    }},
        HostileCase{
            "LinkChainLeaving",
            [](const fs::path&) {
              // Followed, b is c and a is b/.., which is out itself, so x, as a/../.., lands two
              // levels above out, at sandbox/deep.
              return ZipBuilder().dir("c/").link("b", "c").link("a", "b/..").link("x", "a/../..");
            }},
        HostileCase{
            "ChainInsideByNameButOutsideWhenFollowed",
            // Spelled out, d1/d2/a/../.. is d1; followed, a is the top
            // folder, so the path climbs two levels above it.
            [](const fs::path&) {
              // With out at sandbox/deep/er/out, that is sandbox/deep.
              return ZipBuilder().dir("d1/d2/").link("d1/d2/a", "../..").link("x", "d1/d2/a/../..");
            }},
        HostileCase{"ChainThroughLinkAlreadyOnDisk",
                    [](const fs::path&) { return ZipBuilder().link("x", "top/.."); },
                    [](const fs::path& out) { fs::create_directory_symlink(".", out / "top"); }},
        HostileCase{"LinkLoop",
                    [](const fs::path&) {
                      // p needs q and q needs p, so resolving x never ends; links_leaving skips
                      // such errors.
                      return ZipBuilder().link("p", "q/r").link("q", "p/s").link("x", "p");
                    }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace oi
