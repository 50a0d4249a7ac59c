// The error report against a loopback bug-report service: the configuration
// query and its answers, the multipart upload of the gzip-compressed log, and
// the compression itself.
#include "report/report.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <map>
#include <regex>

#include "support/gzip.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace oi {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::TestServer;
using testing::write_file;
namespace fs = std::filesystem;

using testing::gunzip;

// Form-style decoding for comparing queries: "+" becomes a space, and "%" with two hex digits
// becomes that byte. For example, "a%2Fb+c" gives "a/b c".
std::string url_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Pairs are split on "&" and then on the first "="; a pair without "=" maps to an empty value. A
// multimap keeps repeated keys, so an extra or duplicated parameter makes the comparison fail.
std::multimap<std::string, std::string> parse_query(const std::string& query) {
  std::multimap<std::string, std::string> out;
  std::size_t start = 0;
  while (start <= query.size()) {
    auto end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    auto pair = query.substr(start, end - start);
    auto eq = pair.find('=');
    out.emplace(url_decode(pair.substr(0, eq)),
                eq == std::string::npos ? "" : url_decode(pair.substr(eq + 1)));
    start = end + 1;
  }
  return out;
}

// filename is nullopt when the part's headers have no filename attribute, which sets plain fields
// apart from the file.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string headers;
  std::string data;
};

// A multipart/form-data body split into its parts, in order.
std::vector<FormPart> parse_multipart(const std::string& content_type, const std::string& body) {
  std::smatch match;
  if (!std::regex_search(content_type, match, std::regex("boundary=\"?([^\";]+)\"?"))) return {};
  const std::string delimiter = "--" + match[1].str();
  std::vector<FormPart> parts;
  std::size_t at = body.find(delimiter);
  while (at != std::string::npos) {
    at += delimiter.size();
    if (body.compare(at, 2, "--") == 0) break;
    at += 2;  // CRLF after the delimiter
    const auto head_end = body.find("\r\n\r\n", at);
    const auto next = body.find("\r\n" + delimiter, head_end);
    if (head_end == std::string::npos || next == std::string::npos) return {};
    FormPart part;
    part.headers = body.substr(at, head_end - at);
    // Data is located with find and substr over std::string, so zero bytes and high bytes in the
    // gzip data survive.
    part.data = body.substr(head_end + 4, next - head_end - 4);
    if (std::regex_search(part.headers, match, std::regex("name=\"([^\"]*)\"")))
      part.name = match[1].str();
    if (std::regex_search(part.headers, match, std::regex("filename=\"([^\"]*)\"")))
      part.filename = match[1].str();
    parts.push_back(std::move(part));
    // Stepping over the CRLF puts at on the next delimiter, whose length the loop head then adds.
    at = next + 2;
  }
  return parts;
}

// Points the endpoint at the test server and fixes the email and version that the upload fields
// are checked against.
Settings settings_for(const TestServer& server) {
  Settings s;
  s.bug_report_endpoint = server.url("/bugreport/BugReport.php");
  s.report_email = "autoreport@test.invalid";
  s.installer_version = "1.1.5";
  return s;
}

TEST(CompressFileToBytes, OneGzipMemberWithoutNameOrTime) {
  TempDir dir;
  std::string content;
  // Thousands of identical lines make the output well under a tenth of the input, which the size
  // check relies on.
  for (int i = 0; i < 5000; ++i) content += "[2024-01-01][00:00:00][INFO][online_installer] line\n";
  write_file(dir / "log", content);
  auto bytes = compress_file_to_bytes((dir / "log").string());
  ASSERT_TRUE(bytes);
  ASSERT_GT(bytes->size(), 10u);
  const std::vector<std::uint8_t> header(bytes->begin(), bytes->begin() + 10);
  // ID1 ID2 CM=deflate FLG=0 (no name, no comment, no extra), MTIME=0, XFL=0
  // (level 6 is neither the fastest nor the best), OS=3 (zlib's Unix code).
  EXPECT_EQ(header, (std::vector<std::uint8_t>{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3}));
  EXPECT_LT(bytes->size(), content.size() / 10);
  EXPECT_EQ(gunzip(std::string(bytes->begin(), bytes->end())), content);

  // An empty file still gives a complete gzip member that decompresses to nothing.
  write_file(dir / "empty", "");
  auto empty = compress_file_to_bytes((dir / "empty").string());
  ASSERT_TRUE(empty);
  EXPECT_EQ(gunzip(std::string(empty->begin(), empty->end())), "");

  EXPECT_FALSE(compress_file_to_bytes((dir / "missing").string()));
}

// logs_refusal marks the cases where the refusal record is logged and becomes the error message.
struct ConfigCase {
  const char* name;
  std::string body;
  std::optional<std::string> address;  // none: refused
  bool logs_refusal;
};

// Only a parsed answer with integer version 2 and a non-empty server_url is accepted, and extra
// fields are ignored. A wrong version or an empty address logs the refusal, while unparsable JSON,
// a text version, a missing address or a negative version fail silently.
TEST(GetBugReportConfig, AcceptsOnlyVersionTwoWithAnAddress) {
  const std::vector<ConfigCase> cases = {
      {"version 2", R"({"version":2,"server_url":"https://up.example/u"})", "https://up.example/u",
       false},
      {"extra field", R"({"extra":[1],"version":2,"server_url":"https://up.example/x"})",
       "https://up.example/x", false},
      {"version 1", R"({"version":1,"server_url":"https://up.example/u"})", std::nullopt, true},
      {"empty address", R"({"version":2,"server_url":""})", std::nullopt, true},
      {"not JSON", "<html>busy</html>", std::nullopt, false},
      {"version as text", R"({"version":"2","server_url":"https://up.example/u"})", std::nullopt,
       false},
      {"no address", R"({"version":2})", std::nullopt, false},
      {"negative version", R"({"version":-2,"server_url":"https://up.example/u"})", std::nullopt,
       false},
  };
  TestServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // serve replaces the body at the same path, and clearing requests leaves exactly one request
    // per case.
    server.serve("/bugreport/BugReport.php", c.body, "application/json");
    server.clear_requests();
    LogCapture capture;
    auto result = get_bug_report_config(settings_for(server), "com.quorvia.vexlo", "1.1.5");
    ASSERT_EQ(result.has_value(), c.address.has_value());
    if (c.address) {
      EXPECT_EQ(*result, *c.address);
    }
    EXPECT_EQ(capture.contains("Failed to get bug report config"), c.logs_refusal);
    if (c.logs_refusal) {
      EXPECT_EQ(result.error().message, "Failed to get bug report config");
    }
    EXPECT_TRUE(
        capture.contains("start get bug report config, com.quorvia.vexlo.installer, 1.1.5"));

    auto requests = server.requests_for("/bugreport/BugReport.php");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    // The query has exactly three parameters; ".installer" is appended to the identifier, and
    // "versionNubmer" is spelled as it is sent.
    const auto query = parse_query(requests[0].query);
    EXPECT_EQ(query, (std::multimap<std::string, std::string>{
                         {"appIdentifier", "com.quorvia.vexlo.installer"},
                         {"reqType", "getconf"},
                         {"versionNubmer", "1.1.5"}}));
  }
}

TEST(GetBugReportConfig, UnreachableServiceFailsWithoutLogging) {
  Settings settings;
  {
    // The server is destroyed before use, so its address has nothing listening when the config is
    // requested.
    TestServer closed;
    settings = settings_for(closed);
  }
  LogCapture capture;
  EXPECT_FALSE(get_bug_report_config(settings, "com.example", ""));
  EXPECT_FALSE(capture.contains("Failed to get bug report config"));
}

class ReportUpload : public ::testing::Test {
 protected:
  // HOME points at a temporary folder for the test's life, so the log path is looked up there.
  // old_home_ is filled before the constructor body runs setenv, so it holds the earlier value.
  ReportUpload() : old_home_(std::getenv("HOME") ? std::getenv("HOME") : "") {
    ::setenv("HOME", home.path().c_str(), 1);
  }
  ~ReportUpload() override { ::setenv("HOME", old_home_.c_str(), 1); }

  // The path is HOME/Library/Logs/<identifier>.installer/<detail name> Installer.log, built from
  // the same arguments the tests pass.
  fs::path log_path() const {
    return home.path() / "Library" / "Logs" / "com.quorvia.vexlo.installer" / "Vexlo Installer.log";
  }

  TempDir home;
  TestServer server;
  LogCapture capture;

 private:
  std::string old_home_;
};

// The upload is a POST with nine parts: eight text fields in fixed order (error_code 9999, os_type
// mac, a version-4 UUID as guid, an all-zero uid), then the file. The file is named
// "<guid>-mac.zip" and must gunzip back to the log's bytes exactly.
TEST_F(ReportUpload, PostsEveryPartAndTheCompressedLog) {
  std::string log = "[2024-01-01][00:00:00][ERROR][online_installer] failed to install app: x\n";
  log += std::string(3000, 'z') + "\xff\x00 binary tail";
  write_file(log_path(), log);
  server.serve("/upload", "ok");

  ASSERT_TRUE(report_error_to_server(settings_for(server), server.url("/upload"),
                                     "com.quorvia.vexlo", "Vexlo", "1.1.5"));
  EXPECT_TRUE(capture.contains("log path is \"" + log_path().string() + "\""));
  EXPECT_TRUE(capture.contains("report data sent successfully!"));

  auto requests = server.requests_for("/upload");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  auto parts = parse_multipart(requests[0].header("Content-Type").value_or(""), requests[0].body);
  ASSERT_EQ(parts.size(), 9u);
  std::vector<std::string> names;
  for (auto& p : parts) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"app_id", "app_detail_name", "app_version", "email",
                                             "error_code", "os_type", "guid", "uid", "upload1"}));
  EXPECT_EQ(parts[0].data, "com.quorvia.vexlo.installer");
  EXPECT_EQ(parts[1].data, "Vexlo");
  EXPECT_EQ(parts[2].data, "1.1.5");
  EXPECT_EQ(parts[3].data, "autoreport@test.invalid");
  EXPECT_EQ(parts[4].data, "9999");
  EXPECT_EQ(parts[5].data, "mac");
  EXPECT_TRUE(std::regex_match(
      parts[6].data,
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << parts[6].data;
  EXPECT_EQ(parts[7].data, "00:00:00:00:00:00");
  for (std::size_t i = 0; i < 8; ++i) EXPECT_FALSE(parts[i].filename) << parts[i].name;
  EXPECT_EQ(parts[8].filename, parts[6].data + "-mac.zip");
  EXPECT_EQ(gunzip(parts[8].data), log);
}

// Each call creates a new guid, so two reports of the same log must differ in part 6.
TEST_F(ReportUpload, EachReportHasItsOwnIdentifier) {
  write_file(log_path(), "log");
  server.serve("/upload", "ok");
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(report_error_to_server(settings_for(server), server.url("/upload"),
                                       "com.quorvia.vexlo", "Vexlo", "1.1.5"));
  auto requests = server.requests_for("/upload");
  ASSERT_EQ(requests.size(), 2u);
  auto first = parse_multipart(*requests[0].header("Content-Type"), requests[0].body);
  auto second = parse_multipart(*requests[1].header("Content-Type"), requests[1].body);
  ASSERT_EQ(first.size(), 9u);
  ASSERT_EQ(second.size(), 9u);
  EXPECT_NE(first[6].data, second[6].data);
}

// A status of 500 is logged with its number, yet the call still returns success; only a failed
// transport is an error.
TEST_F(ReportUpload, AServerErrorIsLoggedWithItsStatus) {
  write_file(log_path(), "log");
  server.handle("/upload", [](const testing::Request&) {
    return testing::Response{500, {}, "no"};
  });
  ASSERT_TRUE(report_error_to_server(settings_for(server), server.url("/upload"),
                                     "com.quorvia.vexlo", "Vexlo", "1.1.5"));
  EXPECT_TRUE(capture.contains("Failed to send form data: 500"));
  EXPECT_FALSE(capture.contains("report data sent successfully!"));
}

// Without a log file nothing is sent, the only record is the path, and the call still succeeds.
TEST_F(ReportUpload, NothingIsSentWithoutALogFile) {
  server.serve("/upload", "ok");
  ASSERT_TRUE(report_error_to_server(settings_for(server), server.url("/upload"),
                                     "com.quorvia.vexlo", "Vexlo", "1.1.5"));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"log path is \"" + log_path().string() + "\""});
}

// The identifier ".." and the name "../../secret" would give Logs/...installer/../../secret
// Installer.log, which is Library/secret Installer.log. That file exists, yet nothing may be sent.
TEST_F(ReportUpload, NamesThatLeaveTheLogFolderAreNotReported) {
  write_file(home.path() / "Library" / "secret Installer.log", "secret");
  server.serve("/upload", "ok");
  ASSERT_TRUE(report_error_to_server(settings_for(server), server.url("/upload"), "..",
                                     "../../secret", "1.1.5"));
  EXPECT_TRUE(server.requests().empty());
}

// When the upload address cannot be reached, the call returns an error, and there is no status
// record because no response arrived.
TEST_F(ReportUpload, AnUnreachableUploadAddressIsAnError) {
  write_file(log_path(), "log");
  std::string address;
  {
    TestServer closed;
    address = closed.url("/upload");
  }
  EXPECT_FALSE(
      report_error_to_server(settings_for(server), address, "com.quorvia.vexlo", "Vexlo", "1.1.5"));
  EXPECT_FALSE(capture.contains_fragment("Failed to send form data"));
}

}  // namespace
}  // namespace oi
