// The install command: one installation at a time, the feed override, and
// the error report sent only when its address arrived before the failure.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "install_env.h"
#include "main/install.h"
#include "support/log_capture.h"
#include "support/recording_app.h"
#include "support/test_server.h"

namespace oi {
namespace {

using testing::InstallEnv;
using testing::LogCapture;
using testing::Request;
using testing::Response;
using testing::TestServer;
using testing::write_file;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The installer requests its error-report configuration from this path on the loopback server; the
// tests answer it with a JSON body holding version and server_url.
constexpr const char* kConfigPath = "/bugreport/BugReport.php";

// Waits until the condition holds; the limit only guards against a hung test.
bool eventually(const std::function<bool()>& condition) {
  // Checks the condition before each 5 ms sleep, so a condition that already holds returns true at
  // once; if it never holds, the function gives up after 60 seconds and returns false.
  for (auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms))
    if (condition()) return true;
  return false;
}

// Each test gets a fresh private HOME, a loopback server, a log capture and an app object that
// records every event the installer emits.
class InstallCommandTest : public ::testing::Test {
 protected:
  AppInfo info(const std::string& feed_url, const std::string& name = "Vexlo") const {
    // Only the feed address and product name vary between tests. The identifier and the
    // biz/prod/brand segments stay fixed and appear in the install log line checked below.
    return AppInfo{name, "com.quorvia.vexlo", feed_url, "biz", "prod", "brand"};
  }
  Settings settings() const {
    // The bug-report endpoint points at kConfigPath on the same server, so every configuration
    // request lands on a handler the test controls.
    return env.settings(server.base_url(), "127.0.0.1", server.url(kConfigPath));
  }
  void write_log_file() const {
    // The report tests call this before installing, so an installer log exists under the private
    // HOME at a path built from the product identifier.
    write_file(
        env.home() / "Library" / "Logs" / "com.quorvia.vexlo.installer" / "Vexlo Installer.log",
        "[2024-01-01][00:00:00][INFO][online_installer] install\n");
  }
  std::string config_answer(int version, const std::string& address) const {
    // Builds the configuration body; e.g. config_answer(2, url) dumps
    // {"server_url":url,"version":2}, with keys in sorted order. The tests treat version 2 with a
    // non-empty address as usable, and version 1 or an empty address as unusable.
    return Json{{"version", version}, {"server_url", address}}.dump();
  }
  std::vector<Json> finished() const {
    std::vector<Json> out;
    // Parses every install_finished payload recorded so far, in order, so tests can count finished
    // runs and compare the error flag and message.
    for (auto& e : app->events_named("install_finished")) out.push_back(Json::parse(e.payload));
    return out;
  }

  InstallEnv env;
  TestServer server;
  LogCapture capture;
  std::shared_ptr<testing::RecordingApp> app = std::make_shared<testing::RecordingApp>();
};

// A feed handler holds the first installation inside its feed request. A second install call made
// during that time must return at once, with no event, no log line naming it, and no request for
// its feed.
TEST_F(InstallCommandTest, ASecondInstallWhileOneRunsIsAnsweredAtOnce) {
  std::promise<void> release_feed;
  auto released = release_feed.get_future().share();
  // The handler sets this flag, so the test knows the first installation is in the middle of its
  // request before it starts the second.
  std::atomic<bool> feed_asked{false};
  server.handle("/feed/latest-mac.yml", [&, released](const Request&) {
    feed_asked = true;
    // The 120-second wait only keeps the server thread from hanging when the test fails before
    // set_value is reached.
    released.wait_for(120s);
    // The malformed YAML makes the first run end with "Failed to parse yml" once it is released.
    return Response{200, {}, "not: [a feed"};
  });
  // install does not return until its run ends, so the first run has its own thread while the test
  // goes on.
  std::thread first([&] { install(info(server.url("/feed/latest-mac.yml")), app, settings()); });
  ASSERT_TRUE(eventually([&] { return feed_asked.load(); }));

  install(info(server.url("/other/latest-mac.yml"), "SecondProduct"), app, settings());
  EXPECT_TRUE(finished().empty());
  EXPECT_FALSE(capture.contains_fragment("SecondProduct"));
  EXPECT_TRUE(server.requests_for("/other/latest-mac.yml").empty());

  // The feed is released, then the thread is joined before counting, so the first run's
  // install_finished event is already recorded.
  release_feed.set_value();
  first.join();
  ASSERT_EQ(finished().size(), 1u);
  EXPECT_EQ(finished()[0], (Json{{"error", true}, {"message", "Failed to parse yml"}}));

  // Once finished, the next installation is accepted and runs again.
  install(info((env.root() / "missing.yml").string(), "Third"), app, settings());
  // The missing local file fails to parse, and this second finished event shows that the busy
  // state cleared when the first run ended.
  ASSERT_EQ(finished().size(), 2u);
  EXPECT_TRUE(capture.contains_fragment("name: Third"));
}

TEST_F(InstallCommandTest, FeedAddressFromTheEnvironmentOverridesThePages) {
  // The body is garbage on purpose: the test checks only which address is requested, so the run is
  // allowed to fail at parsing.
  server.serve("/override/latest-mac.yml", "garbage: [");
  ::setenv("FEED_URL", server.url("/override/").c_str(), 1);
  // FEED_URL is set to a directory. The run keeps the page's file name latest-mac.yml and uses the
  // override as the base, as the logged feed address shows. InstallEnv restores the earlier
  // FEED_URL in its destructor.
  install(info(server.url("/page/latest-mac.yml")), app, settings());
  EXPECT_TRUE(capture.contains("install biz/prod/brand, name: Vexlo, com.quorvia.vexlo, feed " +
                               server.url("/override/latest-mac.yml")));
  EXPECT_EQ(server.requests_for("/override/latest-mac.yml").size(), 1u);
  EXPECT_TRUE(server.requests_for("/page/latest-mac.yml").empty());
}

TEST_F(InstallCommandTest, AFailureIsReportedOnceTheAddressIsKnown) {
  write_log_file();
  // Version 2 with a non-empty address is the usable configuration, so it is stored as the report
  // address.
  server.serve(kConfigPath, config_answer(2, server.url("/upload")));
  // The feed fails only after the address has been stored.
  server.handle("/feed/latest-mac.yml", [&](const Request&) {
    // The 404 is held back until the configuration success line is logged, so the address is
    // always known before the failure, whatever order the two requests would otherwise finish in.
    eventually([&] { return capture.contains("success get bug report config"); });
    return Response{404, {}, "<html>not found</html>"};
  });
  // The upload handler overwrites 99; if no upload ever arrives, the value stays 99 and the check
  // below fails.
  std::size_t finished_before_upload = 99;
  server.handle("/upload", [&](const Request&) {
    // This records how many finished events existed when the upload arrived, to check that the
    // report goes out before the page hears of the end.
    finished_before_upload = app->events_named("install_finished").size();
    return Response{200, {}, "ok"};
  });

  install(info(server.url("/feed/latest-mac.yml")), app, settings());

  EXPECT_TRUE(capture.contains("get report url: " + server.url("/upload")));
  // An HTML 404 body leads to the same "Failed to parse yml" message as malformed YAML.
  EXPECT_TRUE(capture.contains("failed to install app: Failed to parse yml"));
  EXPECT_TRUE(capture.contains("report error to " + server.url("/upload")));
  EXPECT_TRUE(capture.contains("report data sent successfully!"));
  ASSERT_EQ(server.requests_for("/upload").size(), 1u);
  EXPECT_EQ(finished_before_upload, 0u);  // the page hears of the end after the upload
  EXPECT_EQ(finished().size(), 1u);
  EXPECT_TRUE(env.opened().empty());
}

TEST_F(InstallCommandTest, NoReportWithoutAUsableAddressInTime) {
  write_log_file();
  server.serve("/upload", "ok");
  struct Case {
    const char* name;
    std::string answer;
    const char* outcome_log;
  };
  // Both unusable answers log the same failure line. The feed handler waits for that line, so the
  // run fails only after the configuration has been judged.
  const std::vector<Case> cases = {
      {"version 1", config_answer(1, server.url("/upload")), "Failed to get bug report config"},
      {"empty address", config_answer(2, ""), "Failed to get bug report config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the capture is cleared between cases, so each case's checks see just its own log lines;
    // finished events keep adding up across cases.
    capture.clear();
    server.serve(kConfigPath, c.answer);
    server.handle("/feed/latest-mac.yml", [&](const Request&) {
      eventually([&] { return capture.contains(c.outcome_log); });
      return Response{404, {}, "no"};
    });
    install(info(server.url("/feed/latest-mac.yml")), app, settings());
    EXPECT_TRUE(capture.contains(c.outcome_log));
    EXPECT_FALSE(capture.contains_fragment("report error to"));
  }

  // An answer that arrives after the failure is not used.
  capture.clear();
  std::promise<void> answer_config;
  auto answered = answer_config.get_future().share();
  // The configuration handler blocks until set_value, so the run below fails while no address is
  // known yet.
  server.handle(kConfigPath, [&, answered](const Request&) {
    answered.wait_for(120s);
    return Response{200, {}, config_answer(2, server.url("/upload"))};
  });
  // The local path fails without any feed request, which ends the run while the configuration
  // answer is still held back.
  install(info((env.root() / "missing.yml").string()), app, settings());
  EXPECT_EQ(finished().back(), (Json{{"error", true}, {"message", "Failed to parse yml"}}));
  answer_config.set_value();
  // The late answer is still accepted and logged after install has returned, yet no report and no
  // upload follow.
  ASSERT_TRUE(eventually([&] { return capture.contains("success get bug report config"); }));
  EXPECT_FALSE(capture.contains_fragment("report error to"));
  EXPECT_TRUE(server.requests_for("/upload").empty());
}

}  // namespace
}  // namespace oi
