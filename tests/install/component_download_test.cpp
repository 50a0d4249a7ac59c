// The component download stage against loopback servers: digest rules, the
// cache-busting query, the replacement digest from the backup feed, the
// last-resort download from the alternate host, the offline copy, hostile
// roles, and the progress aggregator.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "install_env.h"
#include "main/install.h"
#include "support/log_capture.h"
#include "support/recording_app.h"
#include "support/test_server.h"

namespace oi {
namespace {

using testing::feed_yaml;
using testing::FeedComponent;
using testing::InstallEnv;
using testing::LogCapture;
using testing::read_file;
using testing::RecordingApp;
using testing::Request;
using testing::Response;
using testing::TestServer;
using testing::write_file;
namespace fs = std::filesystem;

// The receiving end of a progress channel, drained on its own thread.
class ProgressSink {
 public:
  // The channel holds up to 100 messages, and the thread keeps reading until recv returns empty.
  // That happens only after every sender copy is gone, so the thread outlives each download that
  // was handed a copy.
  ProgressSink() {
    auto [sender, receiver] = runtime::make_channel<ProgressMessage>(100);
    sender_.emplace(std::move(sender));
    // The receiver is moved into the thread, so the sink keeps only the sending side. Each message
    // is appended under the mutex because close reads the vector from another thread.
    thread_ = std::thread([this, receiver = std::move(receiver)]() mutable {
      while (auto message = receiver.recv()) {
        std::lock_guard lock(mutex_);
        messages_.push_back(*message);
      }
    });
  }
  // Closing in the destructor joins the thread before the mutex and vector it uses are destroyed.
  ~ProgressSink() { close(); }

  // Returns a copy of the held sender, and each copy keeps the channel open until it is dropped.
  runtime::Sender<ProgressMessage> sender() const { return *sender_; }
  // Ends the channel (once every other sender is gone) and returns what came.
  std::vector<ProgressMessage> close() {
    sender_.reset();
    // The joinable check makes a second close, such as the destructor's after an explicit call,
    // return without joining again.
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  // Held in an optional so close can drop the sink's own sender while leaving the object alive.
  std::optional<runtime::Sender<ProgressMessage>> sender_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<ProgressMessage> messages_;
};

class ComponentDownloadTest : public ::testing::Test {
 protected:
  fs::path cache() const { return env.root() / "cache"; }
  void SetUp() override { fs::create_directories(cache()); }

  // An empty backup means no backup feed is given. When no settings are passed, the settings point
  // at the fixture's loopback server.
  LocalComponent download(const Component& component, const std::string& backup = "",
                          std::optional<Settings> settings = std::nullopt) {
    return download_componment(settings.value_or(env.settings(server.base_url())), component,
                               cache(), backup, progress.sender());
  }

  // Both digest helpers overwrite the same scratch file, so each result reflects only the latest
  // content.
  std::string md5_of(const std::string& content) {
    write_file(env.root() / "digest-input", content);
    return testing::md5_hex(env.root() / "digest-input");
  }
  std::string sha512_of(const std::string& content) {
    write_file(env.root() / "digest-input", content);
    return testing::sha512_base64(env.root() / "digest-input");
  }

  // Only requests without a Range header are counted, so each whole-file attempt counts once even
  // if ranged requests follow it.
  std::size_t probes(const std::string& path) const {
    std::size_t count = 0;
    for (auto& r : server.requests_for(path))
      if (!r.header("Range")) ++count;
    return count;
  }

  InstallEnv env;
  TestServer server;
  LogCapture capture;
  ProgressSink progress;
};

TEST_F(ComponentDownloadTest, DigestIsCheckedByItsLength) {
  const std::string content = "component archive bytes";
  struct Case {
    const char* name;
    std::string md5;
    bool accepted;
  };
  // An empty digest, lower-case MD5 hex and Base64 SHA-512 are all accepted. An upper-case copy of
  // the right MD5 is rejected, so hex digests are matched case-sensitively.
  const std::vector<Case> cases = {
      {"no digest", "", true},
      {"MD5 hex", md5_of(content), true},
      {"SHA-512 Base64", sha512_of(content), true},
      {"wrong MD5", std::string(32, '0'), false},
      {"MD5 in upper case",
       [&] {
         auto d = md5_of(content);
         for (auto& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return d;
       }(),
       false},
      {"wrong SHA-512", sha512_of("other"), false},
  };
  server.serve("/files/App.zip", content);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    auto result = download({"engine", "7", server.url("/files/App.zip"), c.md5, content.size()});
    EXPECT_EQ(result.path.has_value(), c.accepted);
    if (c.accepted) {
      // The cached file takes the lower-cased name from the URL, so "App.zip" is stored as
      // "app.zip".
      EXPECT_EQ(*result.path, (cache() / "app.zip").string());
      EXPECT_EQ(read_file(*result.path), content);
      // A single probe shows an accepted digest ends the attempts at once.
      EXPECT_EQ(probes("/files/App.zip"), 1u);
    }
    // The result echoes the digest it was given, even when that digest rejected the file.
    EXPECT_EQ(result.md5, c.md5);
    EXPECT_EQ(result.role, "engine");
    EXPECT_EQ(result.version, "7");
    EXPECT_EQ(result.size, content.size());
    // Every request carries the version as the query, here "t=7".
    for (auto& r : server.requests_for("/files/App.zip")) EXPECT_EQ(r.query, "t=7");
  }
  EXPECT_TRUE(capture.contains(
      "start download component engine 7, url: " + server.url("/files/App.zip") + " md5: "));
  EXPECT_TRUE(capture.contains("end download component engine"));
}

TEST_F(ComponentDownloadTest, VersionQueryIsAppendedEvenAfterAnExistingQuery) {
  server.serve("/a.zip", "x");
  auto result = download({"a", "1.2", server.url("/a.zip?a=1"), "", 1});
  ASSERT_TRUE(result.path);
  ASSERT_FALSE(server.requests_for("/a.zip").empty());
  // The version is joined with a second '?' rather than '&', so "?a=1" plus version "1.2" becomes
  // "?a=1?t=1.2".
  for (auto& r : server.requests_for("/a.zip")) EXPECT_EQ(r.target, "/a.zip?a=1?t=1.2");
}

TEST_F(ComponentDownloadTest, FailedAttemptsAreLoggedAndRetriedThreeTimes) {
  // Nothing is served at this path, so every attempt fails and the retry limit is reached.
  auto result = download({"gone", "1", server.url("/gone.zip"), "", 1});
  EXPECT_FALSE(result.path);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_TRUE(capture.contains("try download " + std::to_string(attempt) + "/3 gone"));
    EXPECT_TRUE(capture.contains("Failed to download " + std::to_string(attempt) + "/3 " +
                                 server.url("/gone.zip") + ": download error"));
  }
  EXPECT_EQ(probes("/gone.zip"), 3u);
}

// The server hands out the contents in turn, one per attempt.
struct AttemptsCase {
  const char* name;
  std::vector<std::string> contents;
  // An index into contents; nullopt makes the backup feed list a different role instead of "r".
  std::optional<std::size_t> backup_has;  // which content the backup feed's digest matches
  bool accepted;
  // Whole-file requests the server counted before the download gave up or succeeded.
  std::size_t attempts;
  bool asks_backup;
};

TEST_F(ComponentDownloadTest, SameWrongDigestTwiceAsksTheBackupFeed) {
  // The backup is asked once the same wrong file arrives twice in a row. With X,X,X it is asked
  // after attempt 2, and attempt 3 then matches the replacement. With A,B,B it is asked only after
  // attempt 3, so the replacement is never used. If the role is missing, the download stops after
  // 2 attempts.
  const std::vector<AttemptsCase> cases = {
      {"same file three times, backup knows it", {"X", "X", "X"}, 0, true, 3, true},
      {"A then B then B: asked after the last attempt", {"A", "B", "B"}, 1, false, 3, true},
      {"three different files", {"A", "B", "C"}, 0, false, 3, false},
      {"backup lacks the role", {"X", "X", "X"}, std::nullopt, false, 2, true},
  };
  const std::string backup_path = "/config/mac/biz/prod/brand/latest-mac.yml";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer files;
    auto served = std::make_shared<std::atomic<std::size_t>>(0);
    files.handle("/r.zip", [c, served](const Request& request) {
      if (!request.header("Range")) ++*served;
      // Attempt n gets contents[n-1], and later attempts reuse the last entry. Ranged requests do
      // not advance the count, so they see the current attempt's content.
      const auto index = std::min<std::size_t>(served->load(), c.contents.size()) - 1;
      return Response{200, {}, c.contents[index]};
    });
    const std::string backup_role = c.backup_has ? "r" : "other";
    const std::string replacement = c.backup_has ? md5_of(c.contents[*c.backup_has]) : "";
    files.serve(backup_path,
                feed_yaml("2.0", "i.zip", "", 1, {{backup_role, "2", "r.zip", replacement, 1}}));
    capture.clear();

    // This digest matches none of the served contents, so the first attempt always logs a
    // mismatch.
    const std::string stale = std::string(32, 'f');
    auto result = download_componment(env.settings(files.base_url()),
                                      {"r", "1", files.url("/r.zip"), stale, 1}, cache(),
                                      files.url(backup_path), progress.sender());
    EXPECT_EQ(result.path.has_value(), c.accepted);
    EXPECT_EQ(served->load(), c.attempts);
    EXPECT_EQ(files.requests_for(backup_path).size(), c.asks_backup ? 1u : 0u);
    // The result's digest becomes the replacement only when the backup was consulted and listed
    // the role.
    EXPECT_EQ(result.md5, c.backup_has && c.asks_backup ? replacement : stale);
    EXPECT_TRUE(capture.contains("r md5 not match: " + md5_of(c.contents[0]) + " != " + stale));
    if (c.backup_has && c.asks_backup) {
      EXPECT_TRUE(capture.contains("r get md5 from alternate url: " + replacement));
    }
    // The lookup error is logged exactly when the backup feed lacks role "r".
    EXPECT_EQ(capture.contains("get md5 from alternate url error"), !c.backup_has);
  }
}

TEST_F(ComponentDownloadTest, LastResortComesFromTheAlternateHost) {
  const std::string content = "from the alternate host";
  TestServer alternate;
  alternate.serve("/dl.files/app.zip", content);
  const auto alternate_host = "127.0.0.1:" + std::to_string(alternate.port());
  struct Case {
    const char* name;
    std::string path;
    std::string md5;
    std::string host;
    bool accepted;
    bool asks_alternate;
  };
  // The main server serves nothing here, so only the alternate host can succeed. The fallback
  // requires a "dl." marker in the path and a host that can be set. Unlike the normal download, an
  // empty digest is not accepted.
  const std::vector<Case> cases = {
      {"right digest", "/dl.files/app.zip", md5_of(content), alternate_host, true, true},
      {"no digest to check", "/dl.files/app.zip", "", alternate_host, false, true},
      {"wrong digest", "/dl.files/app.zip", sha512_of("x"), alternate_host, false, true},
      {"no dl. marker", "/files/app.zip", md5_of(content), alternate_host, false, false},
      {"host cannot be set", "/dl.files/app.zip", md5_of(content), "bad host", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    alternate.clear_requests();
    capture.clear();
    // The second argument is the alternate host; "bad host" cannot be applied to the URL.
    auto settings = env.settings(server.base_url(), c.host);
    const auto url = server.url(c.path + "?a=1");
    auto result = download({"app", "3", url, c.md5, content.size()}, "", settings);
    EXPECT_EQ(result.path.has_value(), c.accepted);
    const auto requests = alternate.requests();
    EXPECT_EQ(!requests.empty(), c.asks_alternate);
    // The fallback keeps the original path and query but does not append the "t=" version query.
    for (auto& r : requests) EXPECT_EQ(r.target, "/dl.files/app.zip?a=1");
    if (c.asks_alternate) {
      EXPECT_TRUE(
          capture.contains("try download from alternate url: " + alternate.url(c.path + "?a=1")));
    }
    // Only a wrong digest logs a mismatch; the case with no digest fails without that line.
    EXPECT_EQ(capture.contains_fragment("app md5 not match"),
              c.name == std::string("wrong digest"));
    if (c.host == "bad host") {
      EXPECT_TRUE(capture.contains("Failed to set alternate hostname for URL: " + url));
      EXPECT_TRUE(capture.contains("Failed to download from " + url + ": download error"));
    }
  }
}

TEST_F(ComponentDownloadTest, OfflineCopyIsNamedByRoleAndReportsItsWholeSize) {
  write_file(env.root() / "feed" / "app-1.0.7z", "installer bytes");
  // A local path is copied rather than downloaded, and the digest "ignored" is not checked against
  // the bytes.
  auto result = download(
      {"installer", "1.0", (env.root() / "feed" / "app-1.0.7z").string(), "ignored", 1234});
  ASSERT_TRUE(result.path);
  // The copy is named after the role with no extension, unlike HTTP downloads, which take the
  // URL's file name.
  EXPECT_EQ(*result.path, (cache() / "installer").string());
  EXPECT_EQ(read_file(cache() / "installer"), "installer bytes");
  EXPECT_TRUE(
      capture.contains("copy " + (env.root() / "feed" / "app-1.0.7z").string() + " success"));

  auto missing = download({"other", "1.0", (env.root() / "feed" / "missing.zip").string(), "", 5});
  EXPECT_FALSE(missing.path);
  EXPECT_TRUE(capture.contains_fragment("copy " + (env.root() / "feed" / "missing.zip").string() +
                                        " error: "));
  // Only the successful copy sent progress, with the declared size 1234 rather than the 15 bytes
  // copied; the failed copy sent nothing.
  EXPECT_EQ(progress.close(), (std::vector<ProgressMessage>{{"installer", 1234}}));
}

TEST_F(ComponentDownloadTest, HostileRolesTouchNothingOutsideTheCache) {
  write_file(env.root() / "feed" / "payload", "payload");
  write_file(env.root() / "victim", "keep");
  server.serve("/payload.zip", "payload");
  // Root entries are counted beforehand to show that no rejected role created anything next to the
  // cache.
  const auto before = fs::directory_iterator(env.root());
  std::size_t entries_before = std::distance(fs::begin(before), fs::end(before));
  for (const std::string& role :
       std::vector<std::string>{"", ".", "..", "../victim", "a/b", std::string("a\0b", 3)}) {
    SCOPED_TRACE(role);
    for (const auto& url :
         {(env.root() / "feed" / "payload").string(), server.url("/payload.zip")}) {
      capture.clear();
      auto result = download({role, "1", url, "", 7});
      EXPECT_FALSE(result.path);
      EXPECT_TRUE(capture.contains_fragment("invalid component role"));
    }
  }
  EXPECT_EQ(read_file(env.root() / "victim"), "keep");
  EXPECT_TRUE(fs::is_empty(cache()));
  const auto after = fs::directory_iterator(env.root());
  EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::begin(after), fs::end(after))),
            entries_before);
  // No request reached the server, so the role is rejected before any download starts.
  EXPECT_TRUE(server.requests().empty());
}

TEST(ProgressAggregator, OneEventPerMessageWithTheCappedPercentage) {
  struct Case {
    const char* name;
    std::uint64_t total;
    std::vector<ProgressMessage> messages;
    std::vector<std::optional<double>> progress;
  };
  // Progress is 100 × the sum of the latest count per role ÷ total, capped at 100. With total
  // 1000: a=100 gives 10; b=300 gives 40; a=200 replaces 100, giving 500 and 50; a=0 leaves 300
  // and 30. A total of 0 gives null.
  const std::vector<Case> cases = {
      {"counts replace per role",
       1000,
       {{"a", 100}, {"b", 300}, {"a", 200}, {"a", 0}},
       {10.0, 40.0, 50.0, 30.0}},
      {"capped at the total", 100, {{"a", 80}, {"b", 80}}, {80.0, 100.0}},
      {"total of zero", 0, {{"installer", 0}}, {std::nullopt}},
      {"not rounded", 3, {{"a", 1}}, {100.0 / 3.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = std::make_shared<RecordingApp>();
    auto [sender, receiver] = runtime::make_channel<ProgressMessage>(100);
    for (auto& m : c.messages) ASSERT_TRUE(sender.send(m));
    // Dropping the only sender ends the channel, so the aggregator drains the queued messages and
    // returns on this thread.
    sender.reset();
    run_progress_aggregator(app, std::move(receiver), c.total);
    auto events = app->events();
    ASSERT_EQ(events.size(), c.progress.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].name, "install_state_changed");
      auto json = nlohmann::json::parse(events[i].payload);
      EXPECT_EQ(json["state"], "Downloading");
      // Downloading events carry no role, even though each message names one.
      EXPECT_TRUE(json["role"].is_null());
      EXPECT_EQ(json["total_bytes"], c.total);
      if (c.progress[i]) {
        EXPECT_DOUBLE_EQ(json["progress"].get<double>(), *c.progress[i]);
      } else {
        EXPECT_TRUE(json["progress"].is_null());
      }
    }
  }
}

}  // namespace
}  // namespace oi
