// The whole installer as a user meets it: the real executable and its real
// page in a real window under Xvfb, the real 7z tool, the demo release served
// by the loopback test server, which also plays the tracking pages and the
// bug-report service. The user's clicks go through xdotool, the close button
// through the window manager's close request.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "desktop.h"
#include "support/gzip.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace oi::e2e {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::Request;
using testing::Response;
using testing::TempDir;
using testing::TestServer;
using testing::write_file;

const std::string kName = "Quorvia Vexlo Video Downloader";
const std::string kTitle = kName + " Installer";
const fs::path kInstaller = OI_E2E_INSTALLER;
const fs::path kBundle = OI_E2E_BUNDLE;
const std::string kLogFile = "Library/Logs/com.quorvia.vexlo.installer/" + kTitle + ".log";
// The test copy of the installer was built with its feed server and
// bug-report endpoint on this loopback port (see CMakeLists.txt).
constexpr std::uint16_t kPort = OI_E2E_PORT;
const std::string kBase = "http://127.0.0.1:" + std::to_string(kPort);
const std::string kInstallerArchive = "/release/QuorviaVexlo-2.4.0-mac.zip";
const std::string kFfmpegArchive = "/release/ffmpeg-6.1.7z";
const std::string kFeed = "/release/latest-mac.yml";

// Points in the 588 x 388 page (window coordinates), checked on screenshots:
// the Retry button below the 250 px upper area, off its text; the Exit button
// of the quit dialog; a blank spot of the dialog's body; the page's
// bottom-left corner, under the dialog's backdrop when it is open.
constexpr int kRetryX = 294, kRetryY = 319, kRetryFillX = 254;
constexpr int kExitX = 334, kExitY = 255;
constexpr int kDialogBodyX = 86, kDialogBodyY = 170;
constexpr int kCornerX = 4, kCornerY = 383;

// One Xvfb for every test, and the demo release, made once with the real
// tools: over 50 MiB so that the installer archive comes in ranged parts.
class Desktop : public ::testing::Environment {
 public:
  void SetUp() override {
    x_ = std::make_unique<XServer>();
    dir_ = std::make_unique<TempDir>("e2e-release");
    auto made = run({"bash", OI_DEMO_RELEASE_SCRIPT, release().string(), "--feed-tool",
                     OI_FEED_TOOL, "--bulk-mib", "52", "--base-url", kBase + "/release"});
    ASSERT_TRUE(made && fs::exists(release() / "latest-mac.yml")) << "the demo release failed";
  }
  void TearDown() override {
    dir_.reset();
    x_.reset();
  }
  fs::path release() const { return dir_->path() / "release"; }

 private:
  std::unique_ptr<XServer> x_;
  std::unique_ptr<TempDir> dir_;
};

Desktop* desktop = static_cast<Desktop*>(::testing::AddGlobalTestEnvironment(new Desktop));

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

using testing::gunzip;

// The content of the part with this name in a multipart/form-data body.
std::optional<std::string> form_part(const Request& request, const std::string& name) {
  auto type = request.header("Content-Type").value_or("");
  auto at = type.find("boundary=");
  if (at == std::string::npos) return std::nullopt;
  const std::string delimiter = "--" + type.substr(at + 9);
  const std::string& body = request.body;
  for (auto start = body.find(delimiter); start != std::string::npos;) {
    auto next = body.find("\r\n" + delimiter, start + delimiter.size());
    if (next == std::string::npos) break;
    auto head_end = body.find("\r\n\r\n", start);
    if (head_end != std::string::npos && head_end < next &&
        contains(body.substr(start, head_end - start), "name=\"" + name + "\"")) {
      return body.substr(head_end + 4, next - head_end - 4);
    }
    start = next + 2;
  }
  return std::nullopt;
}

bool near(Rgb a, Rgb b, int tolerance = 6) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

bool greyish(Rgb c) {
  return std::max({c.r, c.g, c.b}) - std::min({c.r, c.g, c.b}) < 16;
}

class InstallerWindow : public ::testing::Test {
 protected:
  struct Upload {
    Request request;
    std::string log_then;  // the installer's log file when the upload came in
  };

  void SetUp() override {
    for (const auto& entry : fs::directory_iterator(desktop->release())) {
      server.serve_file("/release/" + entry.path().filename().string(), entry.path());
    }
    // The tracking page answers "No Content", as a counting pixel would: the
    // hidden window keeps its document, so no page load is under way when the
    // next stage navigates it (a navigation started while a response is being
    // committed can be dropped, and the stage would never be counted).
    server.handle("/tracking.html", [this](const Request& request) {
      {
        std::lock_guard lock(mutex_);
        parsing_tracked_ |= request.query.starts_with("state=Parsing&");
      }
      changed_.notify_all();
      return Response{204, {}, ""};
    });
    serve_feed_when_ready();
    server.handle("/bugreport/BugReport.php", [this](const Request&) {
      {
        std::lock_guard lock(mutex_);
        ++config_requests_;
      }
      changed_.notify_all();
      return Response{200,
                      {{"Content-Type", "application/json"}},
                      R"({"version":2,"server_url":")" + kBase + "/upload\"}"};
    });
    server.handle("/upload", [this](const Request& request) {
      std::lock_guard lock(mutex_);
      uploads_.push_back({request, read_file(home() / kLogFile)});
      return Response{200, {}, "ok"};
    });
    // The desktop's opener, which launches the installed application.
    write_file(root / "bin/xdg-open",
               "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (root / "opened.txt").string() + "'\n");
    fs::permissions(root / "bin/xdg-open", fs::perms::owner_all);
  }

  fs::path home() const { return root / "home"; }
  fs::path applications() const { return home() / "Applications"; }
  fs::path installed_app() const { return applications() / (kName + ".app"); }
  fs::path data_dir() const { return home() / "Library/Application Support" / kName; }
  std::string log() const { return read_file(home() / kLogFile); }
  std::string opened() const { return read_file(root / "opened.txt"); }
  fs::path screen(const std::string& name) const {
    auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return fs::path(OI_E2E_SCREENS) / test->name() / (name + ".ppm");
  }

  std::unique_ptr<Child> start(const fs::path& executable, std::vector<std::string> args) {
    fs::create_directories(home());
    args.insert(args.begin(), executable.string());
    std::map<std::string, std::string> env = {
        {"HOME", home().string()},
        {"PATH", (root / "bin").string() + ":" + std::getenv("PATH")},
        {"TRACE_URL", kBase + "/tracking.html"},
        {"NO_AT_BRIDGE", "1"},
        // The sanitized build's installer ends with _Exit; WebKit and GTK keep
        // process-lifetime allocations that a leak check would only report.
        {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"},
    };
    for (const char* unset : {"FEED_URL", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                              "all_proxy", "ALL_PROXY", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                              "XDG_DATA_HOME", "XDG_STATE_HOME", "LANGUAGE", "LC_ALL"}) {
      env[unset] = "";
    }
    return std::make_unique<Child>(args, env, root.path());
  }
  std::unique_ptr<Child> start_online() { return start(kInstaller, {"--feed-url", kBase + kFeed}); }

  // The installer's window once the page has given it its size.
  Window wait_for_window() {
    std::optional<Window> window;
    bool sized = eventually(
        [&] {
          window = find_window(kTitle);
          return window && window->width == 588 && window->height == 388;
        },
        90s);
    EXPECT_TRUE(sized) << "no window of 588 x 388 titled " << kTitle;
    return window.value_or(Window{});
  }

  // The stage names reported to the tracking page, in order.
  std::vector<std::string> tracked_states() const {
    static const std::regex query("state=([A-Za-z]+)&nocache=[0-9]+");
    std::vector<std::string> states;
    for (const auto& request : server.requests_for("/tracking.html")) {
      std::smatch match;
      if (std::regex_match(request.query, match, query)) {
        states.push_back(match[1]);
      } else {
        states.push_back("unexpected query: " + request.query);
      }
    }
    return states;
  }

  std::size_t file_requests() const {
    std::size_t n = 0;
    for (const auto& request : server.requests()) n += request.path.starts_with("/release/");
    return n;
  }

  std::vector<Upload> uploads() const {
    std::lock_guard lock(mutex_);
    return uploads_;
  }

  // Holds the feed back until the bug-report address was asked for and the
  // first stage reached the tracking page. The page reports every stage by
  // navigating the hidden tracking window, and a navigation that comes
  // quickly after another one cancels it before its request is sent; and a
  // failure that came before the address would send no report.
  void serve_feed_when_ready() {
    server.handle(
        kFeed, [this, feed = read_file(desktop->release() / "latest-mac.yml")](const Request&) {
          std::unique_lock lock(mutex_);
          changed_.wait_for(lock, 30s, [this] { return config_requests_ > 0 && parsing_tracked_; });
          return Response{200, {{"Content-Type", "text/yaml"}}, feed};
        });
  }

  void expect_product_installed() {
    const fs::path framework = installed_app() / "Contents/Frameworks/VexloCore.framework";
    EXPECT_TRUE(fs::is_regular_file(installed_app() / "Contents/MacOS/vexlo"));
    EXPECT_EQ(fs::file_size(installed_app() / "Contents/Resources/media.bin"), 52u << 20);
    ASSERT_TRUE(fs::is_symlink(framework / "Versions/Current"));
    EXPECT_EQ(fs::read_symlink(framework / "Versions/Current"), "A");
    EXPECT_EQ(fs::read_symlink(framework / "Resources"), "Versions/Current/Resources");
    EXPECT_EQ(read_file(framework / "Resources/info.txt"), "VexloCore resources\n");

    auto manifest =
        nlohmann::json::parse(read_file(data_dir() / "componments.json"), nullptr, false);
    ASSERT_TRUE(manifest.is_object()) << read_file(data_dir() / "componments.json");
    const fs::path product = data_dir() / "com.quorvia.vexlo";
    EXPECT_EQ(manifest["node_modules"]["path"], (product / "node_modules.asar").string());
    EXPECT_EQ(manifest["ffmpeg"]["path"], (product / "ffmpeg").string());
    EXPECT_TRUE(fs::is_regular_file(product / "node_modules.asar"));
    EXPECT_TRUE(fs::is_regular_file(product / "ffmpeg/bin/ffmpeg"));

    std::vector<std::string> cached;
    for (const auto& e : fs::directory_iterator(data_dir() / "installer-cache")) {
      cached.push_back(e.path().filename().string());
    }
    EXPECT_TRUE(cached.empty()) << "left in installer-cache: " << ::testing::PrintToString(cached);
    EXPECT_EQ(opened(), installed_app().string() + "\n");
  }

  TempDir root{"e2e"};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int config_requests_ = 0;
  bool parsing_tracked_ = false;
  std::vector<Upload> uploads_;
  TestServer server{kPort};  // last: its handlers use the members above
};

TEST_F(InstallerWindow, InstallsLaunchesAndQuits) {
  auto installer = start_online();
  auto status = installer->wait(180s);
  ASSERT_TRUE(status) << "still running\n" << log();
  ASSERT_EQ(*status, 0) << installer->output();

  expect_product_installed();
  EXPECT_EQ(tracked_states(),
            (std::vector<std::string>{"Parsing", "Downloading", "Installing", "success"}))
      << log();
  // The installer archive is over 50 MiB: it came in ranged parts.
  std::size_t ranged = 0;
  for (const auto& r : server.requests_for(kInstallerArchive))
    ranged += r.header("Range").has_value();
  EXPECT_GE(ranged, 2u);
  EXPECT_TRUE(uploads().empty()) << "a successful installation sent an error report";
  EXPECT_TRUE(contains(log(), "quit app")) << log();
}

TEST_F(InstallerWindow, AFailedDownloadIsReportedAndRetrySucceedsOnceTheServerIsMended) {
  server.set_fault(kFfmpegArchive, {.status = 404});
  auto installer = start_online();
  const Window window = wait_for_window();

  ASSERT_TRUE(
      eventually([&] { return contains(log(), "failed to install app: Download failed"); }, 120s))
      << log();
  ASSERT_TRUE(eventually([&] { return !uploads().empty(); }, 30s)) << log();
  // The error view with its Retry button (the theme's button colour).
  std::optional<Screenshot> shot;
  bool retry_shown = eventually(
      [&] {
        shot = Screenshot::take(screen("error"));
        return shot && !greyish(shot->at(window.x + kRetryFillX, window.y + kRetryY));
      },
      30s);
  ASSERT_TRUE(retry_shown) << "no Retry button; see " << screen("error");
  EXPECT_TRUE(installer->running());

  // The log as it was when it was sent, compressed, in the file part.
  const auto upload = uploads().front();
  auto file = form_part(upload.request, "upload1");
  ASSERT_TRUE(file);
  EXPECT_EQ(gunzip(*file), upload.log_then);
  EXPECT_TRUE(contains(upload.log_then, "failed to install app: Download failed"));
  EXPECT_EQ(form_part(upload.request, "app_id"), "com.quorvia.vexlo.installer");
  EXPECT_FALSE(fs::exists(installed_app()));

  server.clear_fault(kFfmpegArchive);
  ASSERT_TRUE(click(window, kRetryX, kRetryY));
  auto status = installer->wait(180s);
  ASSERT_TRUE(status) << "still running after Retry\n" << log();
  ASSERT_EQ(*status, 0) << installer->output();
  expect_product_installed();
  EXPECT_EQ(uploads().size(), 1u);
}

TEST_F(InstallerWindow, TheCloseButtonAsksFirstAndExitQuits) {
  // The installer archive stalls, so the installation is still running.
  server.set_fault(kInstallerArchive, {.stall_after = 1u << 20, .stall_for = 120s});
  auto installer = start_online();
  const Window window = wait_for_window();
  ASSERT_TRUE(eventually([&] { return !server.requests_for(kInstallerArchive).empty(); }, 60s))
      << log();
  // The page has been drawn (before that the window shows GTK's grey).
  ASSERT_TRUE(eventually(
      [&] {
        auto shot = Screenshot::take(screen("before-close"));
        return shot && near(shot->at(window.x + kCornerX, window.y + kCornerY), {255, 255, 255});
      },
      30s));

  ASSERT_TRUE(request_close(window));
  // The dialog's white body over a backdrop of #141414 at 15 %.
  std::optional<Screenshot> shot;
  bool dialog = eventually(
      [&] {
        shot = Screenshot::take(screen("dialog"));
        return shot && near(shot->at(window.x + kCornerX, window.y + kCornerY), {220, 220, 220}) &&
               near(shot->at(window.x + kDialogBodyX, window.y + kDialogBodyY), {255, 255, 255});
      },
      20s);
  ASSERT_TRUE(dialog) << "no quit dialog; see " << screen("dialog");
  EXPECT_TRUE(installer->running());
  EXPECT_TRUE(find_window(kTitle));

  ASSERT_TRUE(click(window, kExitX, kExitY));
  auto status = installer->wait(30s);
  ASSERT_TRUE(status) << "Exit did not end the installer\n" << log();
  EXPECT_EQ(*status, 0) << installer->output();
  EXPECT_FALSE(fs::exists(installed_app()));
}

TEST_F(InstallerWindow, InstallsOfflineFromTheFeedBesideTheBundle) {
  TempDir place("e2e-offline");
  const fs::path bundle = place.path() / kBundle.filename();
  fs::copy(kBundle, bundle, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  ASSERT_TRUE(
      run({OI_FEED_TOOL, "offline", desktop->release().string(),
           (desktop->release() / "latest-mac.yml").string(), "--into", place.path().string()}));
  ASSERT_TRUE(fs::exists(place.path() / "application/latest-mac.yml"));

  auto installer = start(bundle / "Contents/MacOS/online_installer", {});
  auto status = installer->wait(180s);
  ASSERT_TRUE(status) << "still running\n" << log();
  ASSERT_EQ(*status, 0) << installer->output();
  expect_product_installed();
  EXPECT_EQ(file_requests(), 0u);
}

}  // namespace
}  // namespace oi::e2e
