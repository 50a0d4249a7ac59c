// Fetching feeds over loopback HTTP, resolving their addresses, reading them
// offline, and the feed cache.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "main/http_client.h"
#include "parser/feed.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace oi {
namespace {

using testing::Fault;
using testing::LogCapture;
using testing::TempDir;
using testing::TestServer;

// Each field maps to one componments item; the defaults are a 32-digit md5 and size 5. size is
// pasted into the YAML unquoted, so a value written as "\"7\"" becomes a YAML string.
struct Entry {
  std::string role;
  std::string url;
  std::string md5 = "0123456789abcdef0123456789abcdef";
  std::string size = "5";
};

std::string feed_text(const std::string& file_url, const std::vector<Entry>& components = {},
                      const std::string& version = "1.0") {
  std::string text = "version: " + version + "\nfiles:\n  - url: " + file_url +
                     "\n    sha512: c2hhNTEy\n    size: 1234\n";
  if (components.empty()) return text + "componments: []\n";
  text += "componments:\n";
  // Every component gets version 2.0 whatever the feed version is, so a test's version checks
  // refer to the feed or installer only.
  for (const Entry& e : components) {
    text += "  - role: " + e.role + "\n    version: 2.0\n    url: " + e.url +
            "\n    md5: " + e.md5 + "\n    size: " + e.size + "\n";
  }
  return text;
}

// A loopback port where nothing listens: bound but never listening, so a
// connection attempt is refused for as long as the object lives.
class ClosedPort {
 public:
  // Binding to port 0 lets the kernel choose a free loopback port, and getsockname reads it back.
  // Keeping the socket bound holds the port for the object's life, while the missing listen call
  // makes connection attempts fail.
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  // Closing the socket frees the port, so each url taken from the object only refuses while the
  // object lives.
  ~ClosedPort() { ::close(fd_); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A listener that drops its first connection before answering anything, then
// serves one feed document on the next connection.
class DropsFirstConnection {
 public:
  // The port is chosen the same way as in ClosedPort, but the socket listens with a backlog of 4.
  // The thread starts last, after listen_fd_, port_ and body_ are set, because run reads them.
  explicit DropsFirstConnection(std::string body) : body_(std::move(body)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listen_fd_, 4);
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // shutdown makes a thread still blocked in accept return with an error, so join cannot hang when
  // fewer than two connections arrived.
  ~DropsFirstConnection() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The counter is atomic because the server thread increments it while the test thread reads it.
  int connections() const { return connections_; }

 private:
  void run() {
    // At most two connections are accepted: the first is closed without a byte read or written,
    // and the second is answered.
    for (int i = 0; i < 2; ++i) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      // This is reached after the destructor's shutdown, which ends the loop early.
      if (fd < 0) return;
      ++connections_;
      if (i == 1) answer(fd);
      ::close(fd);
    }
  }
  // The request is read only up to the blank line that ends the headers, and any body is ignored.
  // If the peer closes first, nothing is sent. MSG_NOSIGNAL stops a peer that has already gone
  // from raising SIGPIPE in the test process.
  void answer(int fd) {
    std::string request;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string response =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
        "\r\nConnection: close\r\n\r\n" + body_;
    ::send(fd, response.data(), response.size(), MSG_NOSIGNAL);
  }

  std::string body_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// The parser's own records; the HTTP client writes its own under other targets.
std::vector<std::string> parser_messages(const LogCapture& capture) {
  // The order of records is kept, so tests can compare messages by index.
  std::vector<std::string> out;
  for (const auto& record : capture.records()) {
    if (record.target == "online_installer::parser") out.push_back(record.message);
  }
  return out;
}

// The proxy variables are cleared before the client is created, so none from the surrounding
// environment is in effect for the loopback requests.
class FeedParser : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) unsetenv(name);
    auto made = create_http_client();
    // If creating the client fails, SetUp ends here with the client's message, and gtest skips the
    // test body.
    ASSERT_TRUE(made) << made.error().message;
    client = *made;
  }

  TestServer server;
  std::shared_ptr<const HttpClient> client;
  // As a member, the capture also spans SetUp; parser_messages filters by target, so the client's
  // own records do not disturb the counts.
  LogCapture capture;
};

// A relative files url is resolved against the feed URL's folder. With an empty componments list,
// the result holds only an installer component built from files[0]: the feed's version, the
// resolved url, the sha512 text in md5, and the size 1234.
TEST_F(FeedParser, RelativeInstallerAddressAndEmptyComponmentsGiveOnlyTheInstaller) {
  server.serve("/releases/latest-mac.yml", feed_text("App-1.0.zip"), "text/yaml");
  const std::string feed_url = server.url("/releases/latest-mac.yml");

  auto config = parse_yml(*client, feed_url, "");

  ASSERT_TRUE(config) << config.error().message;
  const std::string app = server.url("/releases/App-1.0.zip");
  // "App-1.0.zip" replaces the last segment of /releases/latest-mac.yml, giving
  // /releases/App-1.0.zip.
  EXPECT_EQ(config->files[0].url, app);
  ASSERT_EQ(config->componments.size(), 1u);
  const Component& installer = config->componments[0];
  EXPECT_EQ(installer.role, "installer");
  EXPECT_EQ(installer.version, "1.0");
  EXPECT_EQ(installer.url, app);
  EXPECT_EQ(installer.md5, "c2hhNTEy");
  EXPECT_EQ(installer.size, 1234u);

  // Exactly two parser records, both at INFO; the log text spells "verison" as written here.
  EXPECT_EQ(
      parser_messages(capture),
      (std::vector<std::string>{"start get feed info from " + feed_url,
                                "parse " + feed_url + " finish, verison 1.0, component count 1"}));
  for (const auto& record : capture.records()) {
    if (record.target == "online_installer::parser") {
      EXPECT_EQ(record.level, "INFO");
    }
  }
  // A successful parse is cached under the feed URL string exactly as it was passed.
  auto cached = get_config_from_map(feed_url);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->componments.back().url, app);
}

// Both "/pkg/a.zip" and "pkg/a.zip" land under /r/, because one leading "/" is dropped before
// resolving. "httpfoo/a.zip" stays verbatim, and the uppercase address is normalised: lowercase
// scheme and host, default port 443 dropped, "x/.." removed. The installer comes after the four
// components, so the count is 5.
TEST_F(FeedParser, ComponentAddressesAreResolvedAndTheInstallerComesLast) {
  server.serve("/r/latest-mac.yml",
               feed_text("/pkg/App.zip", {{"runtime", "/pkg/a.zip"},
                                          {"tools", "pkg/a.zip"},
                                          {"plugin", "httpfoo/a.zip"},
                                          {"data", "HTTPS://Dl.Example:443/x/../d.zip"}}));
  const std::string feed_url = server.url("/r/latest-mac.yml");
  auto config = parse_yml(*client, feed_url, "");
  ASSERT_TRUE(config) << config.error().message;
  std::vector<std::string> urls;
  for (const auto& c : config->componments) urls.push_back(c.role + " " + c.url);
  EXPECT_EQ(urls, (std::vector<std::string>{"runtime " + server.url("/r/pkg/a.zip"),
                                            "tools " + server.url("/r/pkg/a.zip"),
                                            "plugin httpfoo/a.zip", "data https://dl.example/d.zip",
                                            "installer " + server.url("/r/pkg/App.zip")}));
  EXPECT_TRUE(capture.contains("parse " + feed_url + " finish, verison 1.0, component count 5"));
}

TEST(ConvertToAbsoluteUrl, FollowsTheUrlStandardAfterTheHttpShortcut) {
  const std::string base = "https://h.example/releases/latest-mac.yml?channel=beta";
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"App-1.0.zip", "https://h.example/releases/App-1.0.zip"},
      {"/pkg/a.zip", "https://h.example/releases/pkg/a.zip"},
      {"//pkg/a.zip", "https://h.example/pkg/a.zip"},  // only one "/" is dropped
      {"../up.zip", "https://h.example/up.zip"},
      {"a b.zip", "https://h.example/releases/a%20b.zip"},
      {"", "https://h.example/releases/latest-mac.yml?channel=beta"},
      {"#frag", "https://h.example/releases/latest-mac.yml?channel=beta#frag"},
      {"httpfoo/a.zip", "httpfoo/a.zip"},
      {"http", "http"},
      {"http://[not resolved", "http://[not resolved"},
      {"htt", "https://h.example/releases/htt"},
      {"Http://H.Example/a", "http://h.example/a"},
      {"HTTPS://Dl.Example:443/a%7e.zip", "https://dl.example/a%7e.zip"},
      {"ftp://mirror.example/a.zip", "ftp://mirror.example/a.zip"},
  };
  for (const Case& c : cases) {
    auto resolved = convert_to_absolute_url(base, c.text);
    ASSERT_TRUE(resolved) << c.text << ": " << resolved.error().message;
    EXPECT_EQ(*resolved, c.expected) << c.text;
  }

  // A malformed host in text that was parsed is an error; the message starts with the text and the
  // base quoted, and more detail may follow.
  auto invalid = convert_to_absolute_url(base, "HTTPS://[bad/a.zip");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().message.starts_with(
      "cannot resolve the address `HTTPS://[bad/a.zip` against `" + base + "`"))
      << invalid.error().message;
  // A base that is no absolute URL makes every relative text fail, with this exact message.
  auto no_base = convert_to_absolute_url("latest-mac.yml", "a.zip");
  ASSERT_FALSE(no_base);
  EXPECT_EQ(no_base.error().message,
            "cannot resolve the address `a.zip`: the base `latest-mac.yml` is no absolute URL");
}

// The last segment is taken after parsing: query and fragment are dropped, existing escapes are
// kept, spaces are escaped, and ".." is applied first. An empty last segment, a missing path, a
// non-absolute text or a mailto address gives nullopt.
TEST(GetFilenameFromUrl, TakesTheLastPathSegmentAsWritten) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"https://dl.example/a/App-1.0.zip?x=1#top", "App-1.0.zip"},
      {"https://dl.example/a/my%20app.zip", "my%20app.zip"},
      {"https://dl.example/a/b c.zip", "b%20c.zip"},
      {"https://dl.example/a/../b.zip", "b.zip"},
      {"https://dl.example/dir/", std::nullopt},
      {"https://dl.example", std::nullopt},
      {"App-1.0.zip", std::nullopt},
      {"/abs/App.zip", std::nullopt},
      {"mailto:someone", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(get_filename_from_url(c.text), c.expected) << c.text;
}

// The feed host refuses twice ("1 / 2", "2 / 2"), then the backup answers. Its addresses are still
// resolved against the feed URL, and the result is cached only under the feed URL.
TEST_F(FeedParser, UnreachableFeedFallsBackToTheBackupButResolvesAgainstTheFeedUrl) {
  ClosedPort closed;
  const std::string feed_url = closed.url("/main/latest-mac.yml");
  server.serve("/backup/latest-mac.yml", feed_text("App-2.0.zip", {{"runtime", "rt.zip"}}, "2.0"));
  const std::string backup_url = server.url("/backup/latest-mac.yml");

  auto config = parse_yml(*client, feed_url, backup_url);

  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->files[0].url, closed.url("/main/App-2.0.zip"));
  EXPECT_EQ(config->componments[0].url, closed.url("/main/rt.zip"));
  const auto messages = parser_messages(capture);
  // messages[0] is the "start get feed info" record, so the two failures and the switch to the
  // backup follow at indices 1 to 3.
  ASSERT_GE(messages.size(), 4u);
  EXPECT_TRUE(messages[1].starts_with("1 / 2, get " + feed_url + " error ")) << messages[1];
  EXPECT_TRUE(messages[2].starts_with("2 / 2, get " + feed_url + " error ")) << messages[2];
  EXPECT_EQ(messages[3], "try to use " + backup_url);
  EXPECT_TRUE(capture.contains("parse " + feed_url + " finish, verison 2.0, component count 2"));
  EXPECT_TRUE(get_config_from_map(feed_url));
  EXPECT_FALSE(get_config_from_map(backup_url));
}

// Without a backup, parsing fails after two attempts and no "try to use" record appears. With one,
// six records appear: start, two feed failures, "try to use", and two backup failures. A failure
// is never cached.
TEST_F(FeedParser, NoResponseAnywhereFailsAfterTwoAttemptsEach) {
  ClosedPort closed;
  const std::string feed_url = closed.url("/latest-mac.yml");
  const std::string backup_url = closed.url("/backup.yml");

  auto without_backup = parse_yml(*client, feed_url, "");
  ASSERT_FALSE(without_backup);
  EXPECT_EQ(without_backup.error().message, "get yml info failure");
  EXPECT_FALSE(capture.contains_fragment("try to use"));

  // Clearing makes the second call's messages count from index 0.
  capture.clear();
  auto with_backup = parse_yml(*client, feed_url, backup_url);
  ASSERT_FALSE(with_backup);
  EXPECT_EQ(with_backup.error().message, "get yml info failure");
  const auto messages = parser_messages(capture);
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[3], "try to use " + backup_url);
  EXPECT_TRUE(messages[5].starts_with("2 / 2, get " + backup_url + " error ")) << messages[5];
  EXPECT_FALSE(get_config_from_map(feed_url));
}

// An error status is not a fetch failure. The body goes to the YAML parser and is rejected there
// as not a mapping, so there is exactly one request and the backup is never asked.
TEST_F(FeedParser, ErrorPageIsParsedNotRetriedAndTheBackupIsNotAsked) {
  server.serve("/latest-mac.yml", feed_text("App.zip"));
  server.set_fault("/latest-mac.yml", Fault{.status = 404});
  server.serve("/backup.yml", feed_text("App.zip"));

  auto config = parse_yml(*client, server.url("/latest-mac.yml"), server.url("/backup.yml"));

  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message,
            "invalid type for the document at line 1: expected a mapping, found a string");
  EXPECT_EQ(server.requests_for("/latest-mac.yml").size(), 1u);
  EXPECT_TRUE(server.requests_for("/backup.yml").empty());
  EXPECT_FALSE(get_config_from_map(server.url("/latest-mac.yml")));
}

TEST_F(FeedParser, BodyCutShortIsTheClientsErrorWithoutRetryOrBackup) {
  server.serve("/latest-mac.yml", feed_text("App.zip"));
  // break_after = 10 cuts every response for this path after 10 bytes.
  server.set_fault("/latest-mac.yml", Fault{.break_after = 10, .break_every_time = true});
  server.serve("/backup.yml", feed_text("App.zip"));

  // The client's decoding error is returned as it stands. Because a response did arrive, there is
  // neither a second attempt nor a backup request.
  auto config = parse_yml(*client, server.url("/latest-mac.yml"), server.url("/backup.yml"));

  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().message.starts_with("error decoding response body"))
      << config.error().message;
  EXPECT_EQ(server.requests_for("/latest-mac.yml").size(), 1u);
  EXPECT_TRUE(server.requests_for("/backup.yml").empty());
}

// The first connection closes before any answer, so attempt 1 fails and attempt 2 succeeds. That
// gives exactly three parser records (start, "1 / 2" error, finish) and two connections.
TEST_F(FeedParser, FirstAttemptThatCannotBeSentIsRetriedOnce) {
  DropsFirstConnection flaky(feed_text("App.zip"));
  const std::string feed_url = flaky.url("/latest-mac.yml");

  auto config = parse_yml(*client, feed_url, "");

  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(flaky.connections(), 2);
  EXPECT_EQ(config->files[0].url, flaky.url("/App.zip"));
  const auto messages = parser_messages(capture);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_TRUE(messages[1].starts_with("1 / 2, get " + feed_url + " error ")) << messages[1];
  EXPECT_FALSE(capture.contains_fragment("2 / 2"));
}

// When the feed address is not absolute, the backup URL becomes the base if the backup served the
// document. The cache key is still the feed address exactly as passed.
TEST_F(FeedParser, BaseFallsBackToTheBackupThenToThePlaceholder) {
  server.serve("/backup/latest-mac.yml", feed_text("App.zip"));
  // host:port/path is no absolute URL by the standard; the HTTP library still
  // tries it (and is refused), the backup answers, and its address is the base.
  ClosedPort closed;
  const std::string relative_feed = closed.url("/latest-mac.yml").substr(7);
  auto from_backup = parse_yml(*client, relative_feed, server.url("/backup/latest-mac.yml"));
  ASSERT_TRUE(from_backup) << from_backup.error().message;
  EXPECT_EQ(from_backup->files[0].url, server.url("/backup/App.zip"));
  EXPECT_TRUE(get_config_from_map(relative_feed));

  // Here the document arrives from such an address, with no backup: only the
  // placeholder can serve as base.
  const std::string schemeless = server.url("/backup/latest-mac.yml").substr(7);
  // Here the schemeless address itself answers. With no backup, only a placeholder base on
  // feed.localhost is left, so "App.zip" ends up at its root.
  auto placeholder = parse_yml(*client, schemeless, "");
  ASSERT_TRUE(placeholder) << placeholder.error().message;
  EXPECT_EQ(placeholder->files[0].url, "https://feed.localhost/App.zip");
}

TEST_F(FeedParser, InvalidDocumentFailsAndLeavesTheCacheAsItWas) {
  const std::string feed_url = server.url("/latest-mac.yml");
  server.serve("/latest-mac.yml", feed_text("App.zip", {}, "1.0"));
  ASSERT_TRUE(parse_yml(*client, feed_url, ""));

  struct Case {
    std::string document;
    std::string message;
  };
  const std::vector<Case> cases = {
      {feed_text("App.zip", {{"rt", "rt.zip", "m", "\"7\""}}, "2.0"),
       "invalid type for `size` at line 11: expected an unsigned 64-bit integer, found a string"},
      {feed_text("App.zip", {}, "2.0") + "version: 3.0\n", "duplicate field `version` at line 7"},
      {feed_text("App.zip", {{"rt", "HTTPS://[broken/rt.zip"}}, "2.0"),
       "cannot resolve the address `HTTPS://[broken/rt.zip` against `" + feed_url + "`"},
  };
  for (const Case& c : cases) {
    server.serve("/latest-mac.yml", c.document);
    auto config = parse_yml(*client, feed_url, "");
    ASSERT_FALSE(config);
    EXPECT_TRUE(config.error().message.starts_with(c.message)) << config.error().message;
    EXPECT_EQ(get_config_from_map(feed_url)->version, "1.0");
  }
  EXPECT_FALSE(capture.contains_fragment("verison 2.0"));
}

// Unknown keys are skipped at the top level, in files entries and in components, including lists
// and nested mappings. The count of 2 is rt plus the installer, and an empty md5 is accepted.
TEST_F(FeedParser, UnknownKeysAtEveryLevelAreIgnored) {
  server.serve("/latest-mac.yml",
               "version: 1.0\nreleaseDate: '2024-05-01'\npath: App.zip\n"
               "files:\n  - url: App.zip\n    sha512: s\n    size: 1\n    blockMapSize: [1, 2]\n"
               "componments:\n  - role: rt\n    version: 1\n    url: rt.zip\n    md5: ''\n"
               "    size: 2\n    extra: {a: {b: c}}\n");
  auto config = parse_yml(*client, server.url("/latest-mac.yml"), "");
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->componments.size(), 2u);
  EXPECT_EQ(config->componments[0].md5, "");
}

TEST_F(FeedParser, BodyTextFollowsByteOrderMarkAndCharset) {
  // "1.0-β" as UTF-16LE with a byte-order mark, served without a charset.
  const std::string utf8 = feed_text("App.zip", {}, "1.0-\xce\xb2");
  // Each ASCII byte is widened to a little-endian unit with a zero high byte. The one two-byte
  // sequence is replaced by its single unit, and ++i skips its second byte.
  std::string utf16 = "\xff\xfe";
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c == 0xce) {  // the one non-ASCII letter: U+03B2
      utf16 += std::string("\xb2\x03", 2);
      ++i;
    } else {
      utf16 += std::string(1, static_cast<char>(c)) + std::string(1, '\0');
    }
  }
  // Without a charset, the byte-order mark alone selects UTF-16LE.
  server.serve("/utf16.yml", utf16, "text/yaml");
  auto from_utf16 = parse_yml(*client, server.url("/utf16.yml"), "");
  ASSERT_TRUE(from_utf16) << from_utf16.error().message;
  EXPECT_EQ(from_utf16->version, "1.0-\xce\xb2");

  // A declared ISO-8859-1 charset turns the single high byte into its two-byte UTF-8 form.
  server.serve("/latin1.yml", feed_text("App.zip", {}, "caf\xe9"), "text/yaml; charset=ISO-8859-1");
  auto from_latin1 = parse_yml(*client, server.url("/latin1.yml"), "");
  ASSERT_TRUE(from_latin1) << from_latin1.error().message;
  EXPECT_EQ(from_latin1->version, "caf\xc3\xa9");

  // The same byte without a charset is read as UTF-8, where it is invalid, so decoding the body
  // fails.
  server.serve("/bad.yml", feed_text("App.zip", {}, "caf\xe9"), "text/yaml");
  auto invalid = parse_yml(*client, server.url("/bad.yml"), "");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().message.starts_with("error decoding response body"))
      << invalid.error().message;
}

// The first lookup fetches and caches the feed; the missing role then fails with "not found".
// Later lookups make no request. Of the two "runtime" entries, the first in document order wins,
// and the installer carries files[0]'s sha512 text as md5.
TEST_F(FeedParser, AlternateComponentComesFromTheCacheAfterTheFirstFetch) {
  server.serve(
      "/backup/latest-mac.yml",
      feed_text("App.zip", {{"runtime", "rt.zip", "ffffffffffffffffffffffffffffffff"},
                            {"runtime", "second.zip", "00000000000000000000000000000000"}}));
  const std::string backup_url = server.url("/backup/latest-mac.yml");

  auto absent = get_alternate_component(*client, backup_url, "absent");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message, "not found");
  EXPECT_EQ(server.requests_for("/backup/latest-mac.yml").size(), 1u);

  auto runtime = get_alternate_component(*client, backup_url, "runtime");
  ASSERT_TRUE(runtime) << runtime.error().message;
  EXPECT_EQ(runtime->url, server.url("/backup/rt.zip"));
  EXPECT_TRUE(
      capture.contains("found alternate component runtime, md5 ffffffffffffffffffffffffffffffff"));

  auto installer = get_alternate_component(*client, backup_url, "installer");
  ASSERT_TRUE(installer) << installer.error().message;
  EXPECT_EQ(installer->md5, "c2hhNTEy");
  EXPECT_EQ(installer->url, server.url("/backup/App.zip"));
  EXPECT_EQ(server.requests_for("/backup/latest-mac.yml").size(), 1u);
}

// A fetch failure passes its message through unchanged.
TEST_F(FeedParser, AlternateComponentFailsWithTheFetchError) {
  ClosedPort closed;
  auto component = get_alternate_component(*client, closed.url("/backup.yml"), "installer");
  ASSERT_FALSE(component);
  EXPECT_EQ(component.error().message, "get yml info failure");
}

// Eight threads look up the same feed at once and all must get the resolved runtime. The request
// count only has to lie between 1 and 8, so fetches are not required to be shared.
TEST_F(FeedParser, ConcurrentLookupsOfOneFeedAllSucceed) {
  server.serve("/shared.yml", feed_text("App.zip", {{"runtime", "rt.zip"}}));
  const std::string feed_url = server.url("/shared.yml");
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto c = get_alternate_component(*client, feed_url, "runtime");
      if (c && c->url == server.url("/rt.zip")) ++found;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(found, 8);
  EXPECT_GE(server.requests_for("/shared.yml").size(), 1u);
  EXPECT_LE(server.requests_for("/shared.yml").size(), 8u);
}

// Offline feeds are read from a temporary folder, without any HTTP server.
class OfflineFeed : public ::testing::Test {
 protected:
  TempDir dir{"offline"};
  LogCapture capture;
};

// Each address becomes the feed file's folder plus the file name get_filename_from_url gives: the
// query and fragment are dropped, "%20" is kept and "c/.." is applied. A leading UTF-8 byte-order
// mark is accepted, and offline results are not cached.
TEST_F(OfflineFeed, AddressesBecomeFilesBesideTheFeed) {
  const auto feed = dir / "latest-mac.yml";
  testing::write_file(feed, "\xef\xbb\xbf" +  // a UTF-8 byte-order mark is allowed
                                feed_text("https://dl.example/r/App-1.0.zip?sig=1#x",
                                          {{"runtime", "https://dl.example/c/run%20time.zip"},
                                           {"tools", "https://dl.example/c/../tools.zip"}}));

  auto config = parse_yml_from_file(feed);

  ASSERT_TRUE(config) << config.error().message;
  const std::string folder = dir.path().string();
  EXPECT_EQ(config->files[0].url, folder + "/App-1.0.zip");
  ASSERT_EQ(config->componments.size(), 3u);
  EXPECT_EQ(config->componments[0].url, folder + "/run%20time.zip");
  EXPECT_EQ(config->componments[1].url, folder + "/tools.zip");
  EXPECT_EQ(config->componments[2].role, "installer");
  EXPECT_EQ(config->componments[2].url, folder + "/App-1.0.zip");
  EXPECT_EQ(parser_messages(capture),
            (std::vector<std::string>{
                "start get feed info from " + feed.string(),
                "parse " + feed.string() + " finish, verison 1.0, component count 3"}));
  EXPECT_FALSE(get_config_from_map(feed.string()));
}

TEST_F(OfflineFeed, RejectsWhatCannotBeTakenFromBesideTheFeed) {
  const auto feed = dir / "latest-mac.yml";
  struct Case {
    std::string document;
    std::string message;
  };
  const std::vector<Case> cases = {
      {feed_text("App.zip"), "cannot take a file name from the address `App.zip`"},
      {feed_text("https://dl.example/r/App.zip", {{"rt", "https://dl.example/c/"}}),
       "cannot take a file name from the address `https://dl.example/c/`"},
      {feed_text("https://dl.example/App.zip", {{"rt", "https://dl.example/rt.zip", "m", "-3"}}),
       "invalid value for `size` at line 11: expected an unsigned 64-bit integer, found -3"},
      {"\xff\xfeversion: 1\n", "invalid leading UTF-8 octet at byte 0"},
  };
  for (const Case& c : cases) {
    testing::write_file(feed, c.document);
    auto config = parse_yml_from_file(feed);
    ASSERT_FALSE(config) << c.document;
    EXPECT_EQ(config.error().message, c.message);
  }

  // A missing path and a directory both fail with "cannot read" followed by the system's error
  // text.
  auto missing = parse_yml_from_file(dir / "nothing.yml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "cannot read " + (dir / "nothing.yml").string() + ": No such file or directory");
  auto folder = parse_yml_from_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "cannot read " + dir.path().string() + ": Is a directory");
}

}  // namespace
}  // namespace oi
