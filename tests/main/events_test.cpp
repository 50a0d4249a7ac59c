/*
 * Checks the exact JSON text that to_json gives for InstallStatePayload and InstallResult. The
 * fields always come in a fixed order, and empty optionals become null. Progress values are
 * printed so that they parse back to the same double. Messages are escaped so that they decode to
 * the original text, and bytes that are not UTF-8 are replaced.
 */
#include "main/events.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace oi {
namespace {

TEST(Events, StatePayloadShapes) {
  struct Case {
    InstallStatePayload payload;
    std::string json;
  };
  // Zero progress prints as 0.0 and not 0, zero bytes prints as 0, and the largest 64-bit count is
  // printed in full with no loss.
  const Case cases[] = {
      {{InstallState::Parsing, {}, {}, {}},
       R"({"state":"Parsing","role":null,"progress":null,"total_bytes":null})"},
      {{InstallState::Downloading, {}, 0.0, 0},
       R"({"state":"Downloading","role":null,"progress":0.0,"total_bytes":0})"},
      {{InstallState::Installing, "installer", {}, {}},
       R"({"state":"Installing","role":"installer","progress":null,"total_bytes":null})"},
      {{InstallState::Installing, "app", 45.0, 18446744073709551615u},
       R"({"state":"Installing","role":"app","progress":45.0,"total_bytes":18446744073709551615})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.payload), c.json);
}

TEST(Events, ProgressNumbers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    std::string text;
  };
  // Whole values keep a trailing .0. Very small or very large values switch to exponent form: 1e-7
  // gives 1e-7 and 1e16 gives 1e16, while 123456789012345.0 stays in decimal. 100/3 needs 17
  // significant digits to round-trip, while 90*2/3 comes out as exactly 60.0. NaN and both
  // infinities become null, since JSON has no form for them.
  const Case cases[] = {
      {0.0, "0.0"},
      {9.0, "9.0"},
      {100.0, "100.0"},
      {100.0 / 3.0, "33.333333333333336"},
      {90.0 * 2.0 / 3.0, "60.0"},
      {0.1, "0.1"},
      {99.99999999999999, "99.99999999999999"},
      {12.5, "12.5"},
      {0.0001, "0.0001"},
      {1e-7, "1e-7"},
      {100.0 * 3 / 1073741824.0, "2.7939677238464355e-7"},
      {1e16, "1e16"},
      {123456789012345.0, "123456789012345.0"},
      {-2.5, "-2.5"},
      {nan, "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) {
    auto json = to_json(InstallStatePayload{InstallState::Downloading, {}, c.value, 10});
    EXPECT_EQ(json, R"({"state":"Downloading","role":null,"progress":)" + c.text +
                        R"(,"total_bytes":10})");
    // And it reads back as the very same value.
    auto parsed = nlohmann::json::parse(json)["progress"];
    // Non-finite values come back as null, so there is no double to compare them with.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(parsed.get<double>(), c.value) << c.text;
    }
  }
}

TEST(Events, ResultShapesAndMessagesSurviveDecoding) {
  EXPECT_EQ(to_json(InstallResult{false, {}}), R"({"error":false,"message":null})");
  EXPECT_EQ(to_json(InstallResult{true, "download failed"}),
            R"({"error":true,"message":"download failed"})");

  struct Case {
    std::string message;
    std::string json_body;
  };
  const Case cases[] = {
      {R"(say "hi" \ C:\path)", R"(say \"hi\" \\ C:\\path)"},
      {"line\nbreak\ttab\r\x01\x1f", R"(line\nbreak\ttab\r\u0001\u001f)"},
      {"/Applications/Ünïcødé 名前.app", "/Applications/Ünïcødé 名前.app"},
  };
  for (const auto& c : cases) {
    auto json = to_json(InstallResult{true, c.message});
    EXPECT_EQ(json, R"({"error":true,"message":")" + c.json_body + "\"}");
    EXPECT_EQ(nlohmann::json::parse(json)["message"].get<std::string>(), c.message);
  }
  // Bytes that are not UTF-8 still give valid JSON.
  auto bad = to_json(InstallResult{true, std::string("bad \xff byte")});
  // The byte that is not UTF-8 is replaced by one U+FFFD, so the output can still be parsed.
  EXPECT_EQ(nlohmann::json::parse(bad)["message"].get<std::string>(), "bad \xEF\xBF\xBD byte");
}

}  // namespace
}  // namespace oi
