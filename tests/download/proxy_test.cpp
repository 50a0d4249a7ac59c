// Proxy selection against a real proxy (tinyproxy) on 127.0.0.1 that
// requires basic authentication, plus a recording server standing in for a
// proxy where only the request it would receive matters.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "main/http_client.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

// The environment of this process, passed to posix_spawnp so that tinyproxy inherits it.
extern char** environ;

namespace oi {
namespace {

using testing::TestServer;

// All the proxy variables the tests set or that could come in from the shell. They are cleared
// before and after each test, so one test's setting cannot reach the next.
constexpr const char* kProxyVariables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                           "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};

// sin_port is left at 0, so bind lets the kernel pick a free loopback port. getsockname reads that
// port back, and the socket is closed before tinyproxy takes the port.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool accepts_connections(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// tinyproxy in the foreground with its own configuration, user "alice" and
// password "s3cret".
class Tinyproxy {
 public:
  // The configuration must be written before the spawn because tinyproxy reads it at start. Its
  // log and pid files also go into the temporary directory.
  Tinyproxy() : port_(free_port()) {
    auto config = dir_ / "tinyproxy.conf";
    testing::write_file(config, "Port " + std::to_string(port_) +
                                    "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                    "Allow 127.0.0.1\nBasicAuth alice s3cret\n"
                                    "LogLevel Info\nLogFile \"" +
                                    (dir_ / "tinyproxy.log").string() + "\"\nPidFile \"" +
                                    (dir_ / "tinyproxy.pid").string() + "\"\n");
    std::string program = "tinyproxy";
    std::string foreground = "-d";
    std::string config_flag = "-c";
    std::string config_path = config.string();
    // The strings are named locals so their data() pointers stay valid through the spawn call.
    char* argv[] = {program.data(), foreground.data(), config_flag.data(), config_path.data(),
                    nullptr};
    // A failed spawn leaves pid_ at -1, which running() and the destructor treat as no process.
    if (posix_spawnp(&pid_, "tinyproxy", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    // Waits at most 100 × 50 ms = 5 s for the port to accept connections; each test checks
    // running() afterwards.
    for (int i = 0; i < 100 && pid_ > 0 && !accepts_connections(port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The process is reaped before the members, the temporary directory among them, are destroyed.
  ~Tinyproxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0 && accepts_connections(port_); }
  // Credentials are in the URL by default; passing an empty string gives the bare address that the
  // log line is expected to show.
  std::string address(const std::string& credentials = "alice:s3cret@") const {
    return "http://" + credentials + "127.0.0.1:" + std::to_string(port_);
  }

 private:
  testing::TempDir dir_{"tinyproxy"};
  std::uint16_t port_;
  pid_t pid_ = -1;
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto name : kProxyVariables) unsetenv(name);
    // The target that every test fetches, through a proxy or directly.
    target.serve("/feed.yml", "version: 1\n", "text/yaml");
  }
  void TearDown() override {
    for (auto name : kProxyVariables) unsetenv(name);
  }

  // tinyproxy adds a Via header naming itself, so finding it on the target's request shows the
  // request passed through the proxy.
  static bool came_through_proxy(const testing::Request& request) {
    return request.header("Via").value_or("").find("tinyproxy") != std::string::npos;
  }

  std::shared_ptr<const HttpClient> client(long seconds = 5) {
    auto made = create_http_client(seconds);
    EXPECT_TRUE(made.has_value()) << made.error().message;
    // Gives nullptr when creation failed, after the EXPECT has recorded the error.
    return made.value_or(nullptr);
  }

  TestServer target;
};

TEST_F(ProxyTest, HttpProxyCarriesCredentialsThatNeverReachTheLog) {
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.running());
  setenv("HTTP_PROXY", proxy.address().c_str(), 1);
  // Trace level, so every record the client writes is checked for the credentials.
  testing::LogCapture logs(logging::Level::Trace);

  auto response = client()->get(target.url("/feed.yml"));

  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "version: 1\n");
  ASSERT_EQ(target.requests().size(), 1u);
  EXPECT_TRUE(came_through_proxy(target.requests()[0]));
  EXPECT_EQ(target.requests()[0].header("User-Agent"), std::string(kUserAgent));

  bool announced = false;
  for (const auto& record : logs.records()) {
    // The announced address has the user and password removed.
    if (record.message == "use http proxy: " + proxy.address("")) {
      announced = true;
      EXPECT_EQ(record.level, "INFO");
      EXPECT_EQ(record.target, "online_installer");
    }
    // No record at any level may carry the user name or the password.
    EXPECT_EQ(record.message.find("s3cret"), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find("alice"), std::string::npos) << record.message;
  }
  EXPECT_TRUE(announced);
}

TEST_F(ProxyTest, WrongCredentialsAreRefusedByTheProxy) {
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.running());
  // The lowercase variable is honoured too; here the password is wrong.
  setenv("http_proxy", proxy.address("alice:wrong@").c_str(), 1);
  auto response = client()->get(target.url("/feed.yml"));
  ASSERT_TRUE(response.has_value()) << response.error().message;
  // tinyproxy answers a wrong password with 401, a missing one with 407.
  EXPECT_TRUE(response->status == 401 || response->status == 407) << response->status;
  // The proxy refused the request, so it never reached the target.
  EXPECT_TRUE(target.requests().empty());
}

// With both set, only http requests use the http proxy; https goes direct
// and the https proxy (here a recording server) is never asked.
TEST_F(ProxyTest, HttpProxyWinsAndHttpsGoesDirect) {
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.running());
  TestServer https_proxy;
  setenv("HTTP_PROXY", proxy.address().c_str(), 1);
  setenv("HTTPS_PROXY", https_proxy.base_url().c_str(), 1);
  testing::LogCapture logs(logging::Level::Info);
  // A 2 s time-out keeps the failing https request short.
  auto c = client(2);

  auto plain = c->get(target.url("/feed.yml"));
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  EXPECT_TRUE(came_through_proxy(target.requests().at(0)));

  // The target speaks no TLS, so the request fails, but it reached the
  // target directly, without a CONNECT to either proxy.
  auto secure = c->get("https://127.0.0.1:" + std::to_string(target.port()) + "/feed.yml");
  EXPECT_FALSE(secure.has_value());
  // Two connections reach the target: the proxied http request and the direct https attempt.
  EXPECT_EQ(target.connections(), 2u);
  EXPECT_TRUE(https_proxy.requests().empty());
  // No https proxy is announced while the http proxy is in use.
  EXPECT_FALSE(logs.contains_fragment("use https proxy"));
}

TEST_F(ProxyTest, HttpsProxyServesOnlyHttpsRequests) {
  TestServer https_proxy;  // answers CONNECT with 404, which fails the request
  setenv("https_proxy", https_proxy.base_url().c_str(), 1);
  testing::LogCapture logs(logging::Level::Info);
  auto c = client(2);

  auto plain = c->get(target.url("/feed.yml"));
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  EXPECT_EQ(target.requests().size(), 1u);

  // Port 1 on loopback; only the CONNECT the proxy receives matters here.
  EXPECT_FALSE(c->get("https://127.0.0.1:1/feed.yml").has_value());
  auto asked = https_proxy.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "CONNECT");
  // The CONNECT target is host:port, without a scheme.
  EXPECT_EQ(asked[0].target, "127.0.0.1:1");
  EXPECT_TRUE(logs.contains("use https proxy: " + https_proxy.base_url()));
}

TEST_F(ProxyTest, UnusableProxyAddressBuildsNoClient) {
  // Each address, empty and blank included, is first logged and then makes create_http_client
  // fail.
  for (std::string address : {"", "   ", "ftp://127.0.0.1:21", "http://", "http://[::1"}) {
    setenv("HTTP_PROXY", address.c_str(), 1);
    testing::LogCapture logs(logging::Level::Info);
    auto made = create_http_client(std::nullopt);
    EXPECT_FALSE(made.has_value()) << "'" << address << "'";
    EXPECT_TRUE(logs.contains("use http proxy: " + address)) << address;
  }
  setenv("HTTP_PROXY", "127.0.0.1:3128", 1);  // no scheme: an http proxy
  EXPECT_TRUE(create_http_client(std::nullopt).has_value());
}

// Without any of the four variables, the library's own handling applies,
// no-proxy list included.
TEST_F(ProxyTest, WithoutProxyVariablesTheLibraryHandlesTheEnvironment) {
  // ALL_PROXY is not one of the four variables, so the library's own environment handling picks it
  // up.
  TestServer all_proxy;
  setenv("ALL_PROXY", all_proxy.base_url().c_str(), 1);
  auto c = client();

  auto through = c->get(target.url("/feed.yml"));
  ASSERT_TRUE(through.has_value());
  ASSERT_EQ(all_proxy.requests().size(), 1u);
  // A proxy receives the absolute URL as the request target.
  EXPECT_EQ(all_proxy.requests()[0].target, target.url("/feed.yml"));
  EXPECT_TRUE(target.requests().empty());

  // Set after the client was built and still honoured, so NO_PROXY is read for each request.
  setenv("NO_PROXY", "127.0.0.1", 1);
  auto direct = c->get(target.url("/feed.yml"));
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->body, "version: 1\n");
  // The count stays at one because the second request went directly to the target.
  EXPECT_EQ(all_proxy.requests().size(), 1u);
}

// The user-info before the host is dropped, including a percent-encoded @ in the user name. An @
// in the path stays, and an address without a scheme keeps its form.
TEST(ProxyAddressForLog, LeavesOutUserAndPassword) {
  EXPECT_EQ(proxy_address_for_log("http://u:p@h:3128"), "http://h:3128");
  EXPECT_EQ(proxy_address_for_log("http://u%40x:p@h:3128/"), "http://h:3128/");
  EXPECT_EQ(proxy_address_for_log("u:p@h:3128"), "h:3128");
  EXPECT_EQ(proxy_address_for_log("http://h:3128/a@b"), "http://h:3128/a@b");
  EXPECT_EQ(proxy_address_for_log(""), "");
}

}  // namespace
}  // namespace oi
