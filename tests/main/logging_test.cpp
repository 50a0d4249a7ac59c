/*
 * Tests the logging module along three lines. format_line builds one record from a UTC time, a
 * level and a target. log_file_path and prepare_log_file place the log file and make it ready at
 * start-up, which includes the size limit, creating the folder and failing when it cannot be
 * created. install_sinks routes records from loggers fetched with get: it filters by level, writes
 * each record whole even from two threads, and reports a failed write on standard error.
 */
#include "main/logging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace oi::logging {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Turns UTC calendar fields into a time point with timegm, so the result does not depend on TZ.
// tm_year counts from 1900 and tm_mon from 0.
std::chrono::system_clock::time_point utc_time(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

TEST(LogLine, FormatsDateTimeLevelAndTarget) {
  // The 999 ms are dropped rather than rounded, so the line still shows 09:05:07.
  auto when = utc_time(2026, 1, 31, 9, 5, 7) + std::chrono::milliseconds(999);
  EXPECT_EQ(format_line(when, spdlog::level::info, kMain, "quit app"),
            "[2026-01-31][09:05:07][INFO][online_installer] quit app\n");
  // An embedded newline is written as it is, and exactly one newline ends the record. An empty
  // message still leaves the space after the target.
  EXPECT_EQ(format_line(when, spdlog::level::debug, kParser, "a\nb"),
            "[2026-01-31][09:05:07][DEBUG][online_installer::parser] a\nb\n");
  EXPECT_EQ(format_line(when, spdlog::level::err, kUtil, ""),
            "[2026-01-31][09:05:07][ERROR][online_installer::util] \n");
}

TEST(LogLine, UsesUtcInAZoneEastOfUtc) {
  // Tokyo is UTC+9: 23:59:59 local on 31 Jan is 14:59:59 UTC the same day, and
  // 05:00 local on 1 Feb is still 31 Jan in UTC.
  setenv("TZ", "Asia/Tokyo", 1);
  // tzset makes the C library read the new TZ, since localtime_r below relies on it to prove the
  // offset.
  tzset();
  struct Case {
    std::chrono::system_clock::time_point when;
    int local_day;
    int local_hour;
    const char* line;
  };
  for (const Case& c : {Case{utc_time(2026, 1, 31, 14, 59, 59), 31, 23,
                             "[2026-01-31][14:59:59][WARN][online_installer] x\n"},
                        Case{utc_time(2026, 1, 31, 20, 0, 0), 1, 5,
                             "[2026-01-31][20:00:00][WARN][online_installer] x\n"}}) {
    std::time_t t = std::chrono::system_clock::to_time_t(c.when);
    std::tm local{};
    localtime_r(&t, &local);
    ASSERT_EQ(local.tm_mday, c.local_day);  // the zone really is east of UTC
    ASSERT_EQ(local.tm_hour, c.local_hour);
    EXPECT_EQ(format_line(c.when, spdlog::level::warn, kMain, "x"), c.line);
  }
  // Removing TZ and calling tzset again keeps later tests from running in this zone.
  unsetenv("TZ");
  tzset();
}

TEST(LogFile, PathFollowsBundleIdentifierAndProductName) {
  // The path is HOME/Library/Logs/, then the bundle identifier, then the product name plus .log.
  EXPECT_EQ(log_file_path("/home/u", "com.quorvia.vexlo.installer",
                          "Quorvia Vexlo Video Downloader Installer"),
            "/home/u/Library/Logs/com.quorvia.vexlo.installer/"
            "Quorvia Vexlo Video Downloader Installer.log");
}

TEST(LogFile, OversizedFileIsDeletedAtStartAndExactLimitIsKept) {
  struct Case {
    std::size_t size;
    bool kept;
  };
  // Each size gets a fresh home folder. A file of exactly 40000 bytes survives preparation and one
  // more byte gets it deleted, so the limit is inclusive.
  for (Case c : {Case{40000, true}, Case{40001, false}}) {
    TempDir home;
    Options options{Level::Info, home.path(), "id.installer", "P Installer"};
    auto path = log_file_path(home.path(), options.bundle_identifier, options.product_name);
    write_file(path, std::string(c.size, 'x'));
    auto prepared = prepare_log_file(options);
    ASSERT_TRUE(prepared) << prepared.error().message;
    EXPECT_EQ(std::filesystem::exists(path), c.kept) << c.size;
  }
}

TEST(LogFile, FirstStartCreatesTheFolder) {
  TempDir home;
  Options options{Level::Info, home.path(), "id.installer", "P Installer"};
  auto prepared = prepare_log_file(options);
  ASSERT_TRUE(prepared);
  EXPECT_TRUE(std::filesystem::is_directory(prepared->parent_path()));
}

TEST(LogFile, ReadOnlyHomeFailsToStart) {
  if (geteuid() == 0) {
    // root ignores permission bits; use a plain file where the folder should be.
    TempDir home;
    // A plain file named Library stands where the Library folder would be, so creating the log
    // folder fails even for root.
    write_file(home / "Library", "not a folder");
    Options options{Level::Info, home.path(), "id.installer", "P Installer"};
    EXPECT_FALSE(prepare_log_file(options));
    return;
  }
  TempDir home;
  // Mode 0555 removes write permission, so no folder can be created inside the home.
  chmod(home.path().c_str(), 0555);
  Options options{Level::Info, home.path(), "id.installer", "P Installer"};
  EXPECT_FALSE(prepare_log_file(options));
}

TEST(LogFile, EmptyHomeIsAnError) {
  // An empty home gives an error that mentions the log folder, rather than a path relative to the
  // working folder.
  Options options{Level::Info, "", "id.installer", "P Installer"};
  auto prepared = prepare_log_file(options);
  ASSERT_FALSE(prepared);
  EXPECT_NE(prepared.error().message.find("log folder"), std::string::npos);
}

TEST(Logger, LevelFilterDropsDebugAtInfoAndTwoThreadsNeverInterleave) {
  TempDir dir;
  auto path = dir / "out.log";
  std::FILE* file = std::fopen(path.c_str(), "ab");
  ASSERT_NE(file, nullptr);
  // Records at Info and above go only to this file. The debug record below is dropped, which the
  // exact count of 400 confirms.
  install_sinks({make_stream_sink(file, true)}, Level::Info);
  auto logger = get("online_installer::test");
  logger->debug("hidden {}", 1);
  const std::string long_a(3000, 'a');
  const std::string long_b(3000, 'b');
  auto writer = [&](const std::string& text) {
    // Two threads each write 200 messages of 3000 characters. Every line must end in one complete
    // message, so interleaved writes would fail the check.
    for (int i = 0; i < 200; ++i) logger->info("{}", text);
  };
  std::thread t1(writer, long_a), t2(writer, long_b);
  t1.join();
  t2.join();
  // The sinks are swapped for none before the file is read back.
  install_sinks({}, Level::Info);

  std::istringstream lines(read_file(path));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_TRUE(line.ends_with("] " + long_a) || line.ends_with("] " + long_b))
        << line.substr(0, 80);
    EXPECT_NE(line.find("[INFO][online_installer::test]"), std::string::npos);
  }
  EXPECT_EQ(count, 400);
}

TEST(Logger, FailedWriteGoesToStandardErrorFallback) {
  // Every write to /dev/full fails with no space left, so the record goes to the standard error
  // fallback with its text and the error.
  std::FILE* full = std::fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  install_sinks({make_stream_sink(full, true)}, Level::Info);
  ::testing::internal::CaptureStderr();
  get("online_installer::test")->info("lost record");
  std::string err = ::testing::internal::GetCapturedStderr();
  install_sinks({}, Level::Info);
  EXPECT_NE(err.find("Error performing logging.\n\tattempted to log: lost record\n\trecord: "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("\n\tlogging error: "), std::string::npos) << err;
}

}  // namespace
}  // namespace oi::logging
