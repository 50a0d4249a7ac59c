/*
 * Drives the archive extraction helpers: extract_with_progress uses the 7z beside the running
 * executable, while extract_with_tool and extract_7z_with_tool are given the tool path. A file's
 * leading bytes are checked first, so rejected files fail before the tool starts or the output
 * folder appears. Accepted files of both kinds reach the tool as x, -y, the archive, and -o joined
 * to the output folder. A non-zero or missing exit status is only logged at INFO, while a tool
 * that cannot start returns an error.
 */
#include "util/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/zip_builder.h"

namespace oi {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::ZipBuilder;

// A stand-in tool: records its arguments, one per line, then runs body.
fs::path stand_in_tool(const fs::path& dir, const std::string& body) {
  fs::path tool = dir / "7z";
  // Each run appends one line per argument to args.txt, so several runs pile up in call order;
  // body then decides how the tool ends.
  write_file(tool, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"" +
                       (dir / "args.txt").string() + "\"\n" + body + "\n");
  // Without the execute bit the tool could not be started at all.
  fs::permissions(tool, fs::perms::owner_all);
  return tool;
}

TEST(Extract, ToolIsTheOneBesideTheRunningExecutable) {
  EXPECT_EQ(sevenzip_tool_path(), fs::path(OI_TEST_BIN_DIR) / "7z");
}

TEST(Extract, ZipAndSevenZipArchivesIntoAFolderWithSpaces) {
  TempDir tmp("extract");
  ZipBuilder().dir("comp/").file("comp/a.txt", "from zip").write(tmp / "in put/c.zip");
  write_file(tmp / "src/comp/b.txt", "from 7z");
  auto packed =
      platform::run_process({(fs::path(OI_TEST_BIN_DIR) / "7zz").string(), "a",
                             (tmp / "in put/c.7z").string(), (tmp / "src/comp").string()});
  ASSERT_TRUE(packed && packed->exit_code == 0);

  LogCapture log;
  // The output folder does not exist beforehand and contains a space; both archives extract into
  // it.
  fs::path out = tmp / "Application Support/Name";
  ASSERT_TRUE(extract_with_progress((tmp / "in put/c.zip").string(), out.string()));
  ASSERT_TRUE(extract_with_progress((tmp / "in put/c.7z").string(), out.string()));
  EXPECT_EQ(read_file(out / "comp/a.txt"), "from zip");
  EXPECT_EQ(read_file(out / "comp/b.txt"), "from 7z");
  auto records = log.records();
  // There is one INFO record per extraction, with the tool's exit status as its message.
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_EQ(r.message, "command exit status Some(0)");
    EXPECT_EQ(r.level, "INFO");
    EXPECT_EQ(r.target, "online_installer::util");
  }
}

TEST(Extract, BothArchiveKindsGetTheSameFourArguments) {
  TempDir tmp("extract");
  auto tool = stand_in_tool(tmp.path(), "exit 0");
  write_file(tmp / "a.zip", std::string("\x50\x4B\x03\x04rest", 8));
  write_file(tmp / "a.7z", std::string("\x37\x7A\xBC\xAF\x27\x1C", 6));
  std::string out = (tmp / "out folder/with spaces").string();
  ASSERT_TRUE(extract_with_tool(tool, (tmp / "a.zip").string(), out));
  ASSERT_TRUE(extract_with_tool(tool, (tmp / "a.7z").string(), out));
  // -o and the folder form a single argument, so the spaces in the folder stay inside that one
  // word.
  EXPECT_EQ(read_file(tmp / "args.txt"),
            "x\n-y\n" + (tmp / "a.zip").string() + "\n-o" + out + "\n" +  //
                "x\n-y\n" + (tmp / "a.7z").string() + "\n-o" + out + "\n");
}

TEST(Extract, RejectedFilesNeverStartTheTool) {
  TempDir tmp("extract");
  auto tool = stand_in_tool(tmp.path(), "exit 0");
  struct Case {
    std::string bytes;
    std::string error;
  };
  // The two shortest inputs fail while being read; the longer ones are read but not recognised.
  const Case cases[] = {
      {std::string("\x50\x4B\x05\x06", 4) + std::string(18, '\0'), "Unknown file format."},
      {"PK\x07\x08rest", "Unknown file format."},
      {"Rar!", "Unknown file format."},
      {"\x50\x4B\x03", "failed to fill whole buffer"},
      {"", "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    write_file(tmp / "archive", c.bytes);
    auto result = extract_with_tool(tool, (tmp / "archive").string(), (tmp / "out").string());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.error);
  }
  // For every rejected file neither the tool nor the output folder is touched, so the check comes
  // before both.
  EXPECT_FALSE(fs::exists(tmp / "args.txt"));
  EXPECT_FALSE(fs::exists(tmp / "out"));

  auto missing = extract_with_progress((tmp / "nope.zip").string(), (tmp / "out").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

TEST(Extract, ToolMissingOrPathUnknown) {
  TempDir tmp("extract");
  write_file(tmp / "a.zip", "\x50\x4B\x03\x04");
  LogCapture log;
  auto missing = extract_with_tool(tmp / "7z", (tmp / "a.zip").string(), (tmp / "out").string());
  ASSERT_FALSE(missing);
  // A tool that cannot start gives a fixed message, and the platform's reason goes to the log
  // instead, at INFO.
  EXPECT_EQ(missing.error().message, "exec 7z error");
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].level, "INFO");
  EXPECT_EQ(log.records()[0].message, "No such file or directory");

  // With no tool path at all, the call fails with a message of its own.
  auto unknown = extract_7z_with_tool(std::nullopt, (tmp / "a.zip").string(), "out");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "failed to create `7z` binary command");
}

TEST(Extract, ExitCodeIsLoggedNotJudged) {
  TempDir tmp("extract");
  write_file(tmp / "a.zip", "\x50\x4B\x03\x04");
  struct Case {
    std::string body;
    std::string log;
  };
  const Case cases[] = {
      {"echo partial > \"" + (tmp / "left.txt").string() + "\"; exit 2",
       "command exit status Some(2)"},
      {"kill -9 $$", "command exit status None"},
  };
  for (const auto& c : cases) {
    // The tool is rewritten for each case; args.txt keeps growing but is not checked here.
    auto tool = stand_in_tool(tmp.path(), c.body);
    LogCapture log;
    // Exit code 2 and death by a signal both still count as success; only the logged status
    // differs, Some(2) versus None.
    EXPECT_TRUE(extract_7z_with_tool(tool, (tmp / "a.zip").string(), (tmp / "out").string()));
    EXPECT_EQ(log.messages(), std::vector<std::string>{c.log});
  }
  EXPECT_TRUE(fs::exists(tmp / "left.txt"));  // nothing is cleaned up
}

}  // namespace
}  // namespace oi
