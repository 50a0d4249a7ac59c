// The strict mapping of feed documents onto Config.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parser/feed.h"

namespace oi {
namespace {

// Builds a document from one line per entry, so that line numbers in the
// expected messages can be counted.
std::string lines(const std::vector<std::string>& entries) {
  // Each entry ends with a newline, so entry N of the list is line N of the document, counting
  // from 1.
  std::string text;
  for (const auto& entry : entries) text += entry + "\n";
  return text;
}

// The four fixed lines of a component item, followed by size_line with no trailing newline, which
// the caller adds.
std::string component(const std::string& size_line = "    size: 7") {
  return lines({"  - role: tool", "    version: 2.0", "    url: tool.zip", "    md5: abc"}) +
         size_line;
}

// Unknown keys are ignored whether they hold a mapping, a list or null, at the root or inside
// entries. size accepts the largest 64-bit value and hex such as 0x10, which is 16. Quoted empty
// strings are accepted for sha512 and md5. The component list is read under the key componments as
// spelled.
TEST(FeedDocument, MapsEveryFieldAndIgnoresUnknownKeysOfAnyShape) {
  const std::string text = lines({
      "version: 1.0",
      "releaseDate: 2024-01-01",
      "extra: {nested: [1, 2, {deep: true}], other: ~}",
      "files:",
      "  - url: App-1.0.zip",
      "    sha512: c2hh",
      "    size: 18446744073709551615",
      "    blockMapSize: 123",
      "    notes: [a, b]",
      "  - url: second.zip",
      "    sha512: ''",
      "    size: 0",
      "componments:",
      "  - role: runtime",
      "    version: 3",
      "    url: https://dl.example/runtime.zip",
      "    md5: \"\"",
      "    size: 0x10",
      "    unknown: {x: [y]}",
      "stagingPercentage: [not, used]",
  });
  auto config = parse_feed_document(text);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->version, "1.0");  // a plain 1.0 is text as written
  ASSERT_EQ(config->files.size(), 2u);
  EXPECT_EQ(config->files[0].url, "App-1.0.zip");
  EXPECT_EQ(config->files[0].sha512, "c2hh");
  EXPECT_EQ(config->files[0].size, 18446744073709551615ull);
  EXPECT_EQ(config->files[1].sha512, "");
  ASSERT_EQ(config->componments.size(), 1u);  // no installer component here yet
  const Component& c = config->componments[0];
  EXPECT_EQ(c.role, "runtime");
  EXPECT_EQ(c.version, "3");
  EXPECT_EQ(c.url, "https://dl.example/runtime.zip");
  EXPECT_EQ(c.md5, "");
  EXPECT_EQ(c.size, 16u);
}

TEST(FeedDocument, ScalarFormsFollowTheCoreSchema) {
  struct Case {
    std::string size;
    std::uint64_t expected;
  };
  // Sizes follow the YAML 1.2 core schema. A leading + is allowed, 0o17 is 15, hex digits may be
  // mixed case and an explicit !!int tag is honoured. 007 is decimal 7, not octal, and an anchor
  // before the value does not change it.
  for (const Case& c : std::vector<Case>{{"5", 5},
                                         {"+5", 5},
                                         {"0o17", 15},
                                         {"0xfF", 255},
                                         {"!!int 42", 42},
                                         {"007", 7},
                                         {"&n 9", 9}}) {
    const std::string text = lines({"version: '1'", "files:", "  - url: a", "    sha512: b",
                                    "    size: " + c.size, "componments: []"});
    auto config = parse_feed_document(text);
    ASSERT_TRUE(config) << c.size << ": " << config.error().message;
    EXPECT_EQ(config->files[0].size, c.expected) << c.size;
  }

  struct Text {
    std::string yaml;
    std::string expected;
  };
  // Text fields keep scalars as written, so 1.10 keeps its zero and true stays the word true. A
  // literal block scalar keeps its final newline.
  for (const Text& t : std::vector<Text>{{"1.10", "1.10"},
                                         {"true", "true"},
                                         {"12", "12"},
                                         {"'it''s'", "it's"},
                                         {"\"tab\\there\"", "tab\there"},
                                         {"!!str 1.0", "1.0"},
                                         {"\"\"", ""},
                                         {"|\n  line one\n  line two", "line one\nline two\n"}}) {
    // The version line is written outside lines because a block scalar spans several lines of its
    // own.
    const std::string text =
        "version: " + t.yaml + "\n" +
        lines({"files:", "  - {url: a, sha512: b, size: 1}", "componments: []"});
    auto config = parse_feed_document(text);
    ASSERT_TRUE(config) << t.yaml << ": " << config.error().message;
    EXPECT_EQ(config->version, t.expected) << t.yaml;
  }
}

TEST(FeedDocument, AliasesShareTheAnchoredNode) {
  // The anchor sits under the unknown key defs, yet files may still alias it. The version anchor
  // is reused as a component version and read as the text 9.1.
  const std::string text = lines({
      "defs: {entry: &app {url: a.zip, sha512: x, size: 3}}",
      "version: &v 9.1",
      "files: [*app]",
      "componments:",
      "  - {role: r, version: *v, url: b.zip, md5: m, size: 1}",
  });
  auto config = parse_feed_document(text);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->files[0].url, "a.zip");
  EXPECT_EQ(config->componments[0].version, "9.1");
}

TEST(FeedDocument, RejectsDocumentsThatDoNotFitWithKeyAndLine) {
  const std::string head = lines({"version: 1.0", "files:"});
  const std::string file = lines({"  - url: a.zip", "    sha512: x"});
  struct Case {
    std::string name;
    std::string text;
    std::string message;  // exact
  };
  const std::vector<Case> cases = {
      {"missing size", head + file + "componments: []\n", "missing field `size` at line 3"},
      {"missing version", lines({"files: []", "componments: []"}),
       "missing field `version` at line 1"},
      {"missing componments", head + file + "    size: 1\n",
       "missing field `componments` at line 1"},
      {"missing role", head + file + "    size: 1\ncomponments:\n  - version: 1\n",
       "missing field `role` at line 7"},
      {"duplicate url",
       head + file + "    size: 1\n" +
           lines({"componments:", "  - role: r", "    version: 1", "    url: x", "    url: y",
                  "    md5: m", "    size: 1"}),
       "duplicate field `url` at line 10"},
      {"duplicate root key", head + file + "    size: 1\ncomponments: []\nversion: 2\n",
       "duplicate field `version` at line 7"},
      {"duplicate quoted and plain key", head + file + "    size: 1\n    \"size\": 2\n",
       "duplicate field `size` at line 6"},
      {"double-quoted size", head + file + "    size: \"5\"\ncomponments: []\n",
       "invalid type for `size` at line 5: expected an unsigned 64-bit integer, found a string"},
      {"single-quoted size", head + file + "    size: '5'\ncomponments: []\n",
       "invalid type for `size` at line 5: expected an unsigned 64-bit integer, found a string"},
      {"string-tagged size", head + file + "    size: !!str 5\ncomponments: []\n",
       "invalid type for `size` at line 5: expected an unsigned 64-bit integer, found a string"},
      {"negative size", head + file + "    size: -1\ncomponments: []\n",
       "invalid value for `size` at line 5: expected an unsigned 64-bit integer, found -1"},
      {"size over 2^64-1", head + file + "    size: 18446744073709551616\ncomponments: []\n",
       "invalid value for `size` at line 5: expected an unsigned 64-bit integer, found "
       "18446744073709551616"},
      {"fractional size", head + file + "    size: 1.5\ncomponments: []\n",
       "invalid type for `size` at line 5: expected an unsigned 64-bit integer, found a float"},
      {"exponent size", head + file + "    size: 1e3\ncomponments: []\n",
       "invalid type for `size` at line 5: expected an unsigned 64-bit integer, found a float"},
      {"null size", head + file + "    size: ~\ncomponments: []\n",
       "invalid type for `size` at line 5: expected an unsigned 64-bit integer, found null"},
      {"component size as text",
       head + file + "    size: 1\ncomponments:\n" + component("    size: ten") + "\n",
       "invalid type for `size` at line 11: expected an unsigned 64-bit integer, found a string"},
      {"null version", lines({"version: ~", "files: []", "componments: []"}),
       "invalid type for `version` at line 1: expected text, found null"},
      {"empty version", lines({"version:", "files: []", "componments: []"}),
       "invalid type for `version` at line 1: expected text, found null"},
      {"empty md5 without quotes",
       head + file + "    size: 1\ncomponments:\n" +
           lines({"  - role: r", "    version: 1", "    url: u", "    md5:", "    size: 1"}),
       "invalid type for `md5` at line 10: expected text, found null"},
      {"url given as a list",
       lines({"version: 1", "files:", "  - url: [a]", "    sha512: x", "    size: 1",
              "componments: []"}),
       "invalid type for `url` at line 3: expected text, found a list"},
      {"files given as a mapping", lines({"version: 1", "files: {url: a}", "componments: []"}),
       "invalid type for `files` at line 2: expected a list, found a mapping"},
      {"files left empty", lines({"version: 1", "files:", "componments: []"}),
       "invalid type for `files` at line 2: expected a list, found null"},
      {"file entry that is text", lines({"version: 1", "files:", "  - a.zip", "componments: []"}),
       "invalid type for an item of `files` at line 3: expected a mapping, found a string"},
      {"empty files list", lines({"version: 1", "files: []", "componments: []"}),
       "empty `files` at line 2: the feed names no installer file"},
      {"root is a list", "- version: 1\n",
       "invalid type for the document at line 1: expected a mapping, found a list"},
      {"root is text", "just text\n",
       "invalid type for the document at line 1: expected a mapping, found a string"},
      {"empty document", "", "the feed document is empty"},
      {"two documents", "version: 1\n---\nversion: 2\n", "a second YAML document starts at line 2"},
      {"unknown alias", "version: *nowhere\n", "unknown anchor `nowhere` at line 1"},
  };
  // Each message must match exactly, since it includes the key and the line.
  for (const Case& c : cases) {
    auto config = parse_feed_document(c.text);
    ASSERT_FALSE(config) << c.name;
    EXPECT_EQ(config.error().message, c.message) << c.name << "\n" << c.text;
  }
}

TEST(FeedDocument, ReportsSyntaxAndEncodingErrorsWithTheirPlace) {
  auto broken = parse_feed_document("version: 1\nfiles: [a\ncomponments: []\n");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message.find("line"), std::string::npos) << broken.error().message;

  auto invalid_utf8 = parse_feed_document("version: \xff\xfe\n");
  ASSERT_FALSE(invalid_utf8);
  // "version: " is 9 bytes long, so the first bad byte is at offset 9, counting from 0.
  EXPECT_NE(invalid_utf8.error().message.find("at byte 9"), std::string::npos)
      << invalid_utf8.error().message;
}

TEST(FeedDocument, RefusesAbsurdNestingInsteadOfExhaustingTheStack) {
  const std::string deep =
      "version: 1\nextra: " + std::string(100000, '[') + std::string(100000, ']') + "\n";
  auto config = parse_feed_document(deep);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message, "the feed document is nested too deeply at line 2");
}

TEST(FeedDocument, ManyAliasesOfOneNodeAreNotExpanded) {
  // Each level refers to the previous one nine times: expanded, 9^8 nodes.
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 8; ++i) {
    std::string refs;
    // The first reference has no comma. For i = 1, this gives nine aliases of a0 separated by
    // commas.
    for (int j = 0; j < 9; ++j) refs += (j ? ", *a" : "*a") + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + refs + "]\n";
  }
  text += "version: 1\nfiles: [{url: u, sha512: s, size: 1}]\ncomponments: []\n";
  // Expanded in full, this would be 9^8 = 43046721 nodes, so success shows that aliases are shared
  // rather than copied.
  auto config = parse_feed_document(text);
  ASSERT_TRUE(config) << config.error().message;
}

}  // namespace
}  // namespace oi
