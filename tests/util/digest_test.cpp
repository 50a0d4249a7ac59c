/*
 * Checks calc_sha512 and calc_md5 three ways: against openssl run on the same file, against
 * published values for fixed inputs, and against the length and alphabet every digest must have.
 * Each call takes a path and a flag choosing base64 over lowercase hex, and returns the text or an
 * error holding the platform's message.
 */
#include "util/digest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace oi {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// A fixed seed makes each size always yield the same bytes, so a failing case can be replayed.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Digests computed by the system's own tools, as the feed's makers would.
std::string tool_digest(const std::string& algorithm, const fs::path& file, bool base64) {
  // With -r, openssl prints the hex digest first; cut keeps it and tr strips its newline. With
  // -binary, the raw bytes go to base64, and -w0 keeps that output on one line.
  std::string script =
      "openssl dgst -" + algorithm +
      (base64 ? " -binary \"$1\" | base64 -w0" : " -r \"$1\" | cut -d' ' -f1 | tr -d '\\n'");
  // The path goes in as $1, after the $0 placeholder, so spaces or quotes in it are never parsed
  // by the shell.
  auto run = platform::run_process({"sh", "-c", script, "sh", file.string()});
  EXPECT_TRUE(run && run->exit_code == 0);
  return run ? run->out : "";
}

TEST(Digest, MatchesTheSystemToolsAcrossChunkBoundaries) {
  TempDir tmp("digest");
  // The sizes fall on both sides of 8192 and include three times 8192, plus an empty file, a
  // single byte and a large odd size.
  for (std::size_t size : {0u, 1u, 8191u, 8192u, 8193u, 3u * 8192u, 1000003u}) {
    fs::path file = tmp / ("f" + std::to_string(size));
    write_file(file, random_bytes(size, static_cast<unsigned>(size)));
    for (bool base64 : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (base64 ? " base64" : " hex"));
      EXPECT_EQ(calc_sha512(file.string(), base64), tool_digest("sha512", file, base64));
      EXPECT_EQ(calc_md5(file.string(), base64), tool_digest("md5", file, base64));
    }
  }
}

TEST(Digest, PublishedValuesAndShapes) {
  TempDir tmp("digest");
  write_file(tmp / "empty", "");
  write_file(tmp / "abc", "abc");
  EXPECT_EQ(calc_sha512((tmp / "empty").string(), false).value(),
            "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
            "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
  EXPECT_EQ(
      calc_sha512((tmp / "empty").string(), true).value(),
      "z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg==");
  EXPECT_EQ(calc_md5((tmp / "abc").string(), false).value(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(calc_md5((tmp / "abc").string(), true).value(), "kAFQmDzST7DWlj99KOF/cg==");

  write_file(tmp / "data", random_bytes(5000, 7));
  auto path = (tmp / "data").string();
  auto sha_hex = calc_sha512(path, false).value();
  auto md5_hex = calc_md5(path, false).value();
  EXPECT_EQ(sha_hex.size(), 128u);
  EXPECT_EQ(md5_hex.size(), 32u);
  EXPECT_EQ((sha_hex + md5_hex).find_first_not_of("0123456789abcdef"), std::string::npos);
  auto sha_b64 = calc_sha512(path, true).value();
  auto md5_b64 = calc_md5(path, true).value();
  // Base64 writes four characters for each started three-byte group: 64 bytes make 22 groups, or
  // 88 characters, and 16 bytes make 6 groups, or 24 characters.
  EXPECT_EQ(sha_b64.size(), 88u);
  EXPECT_EQ(md5_b64.size(), 24u);
  // 64 and 16 each leave one byte past a multiple of three, hence two padding signs on both.
  EXPECT_TRUE(sha_b64.ends_with("==") && md5_b64.ends_with("=="));
  EXPECT_EQ(calc_sha512(path, true).value(), sha_b64);  // same file, same text
}

TEST(Digest, ErrorsCarryThePlatformText) {
  TempDir tmp("digest");
  auto missing = calc_sha512((tmp / "missing").string(), true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
  EXPECT_FALSE(fs::exists(tmp / "missing"));

  // A folder opens but cannot be read: the read error comes back.
  auto folder = calc_md5(tmp.path().string(), false);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "Is a directory");
}

}  // namespace
}  // namespace oi
