// Benchmark driver: one whole installation through the install command, as
// the page starts it, without a window: from the command to install_finished
// (the quit delays of the page do not count). The driver lives in a
// bundle-shaped folder with the 7z tool beside it, like the installer.
//
//   bench_install FEED_URL HOME BASE_URL
//     installs the product of the feed into HOME (HOME/Applications and
//     HOME/Library/...); BASE_URL serves /bugreport/BugReport.php. Prints the
//     time from the command to install_finished and exits 0 on success.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "main/install.h"
#include "main/logging.h"
#include "product_config.h"

namespace {

using Clock = std::chrono::steady_clock;

// Notes the moment of install_finished and whether it carried an error.
class FinishClock final : public oi::AppHandle {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    if (event != "install_finished") return;
    std::lock_guard lock(mutex_);
    finished_ = Clock::now();
    failed_ = payload_json.find("\"error\":true") != std::string::npos;
    payload_ = std::move(payload_json);
  }
  std::mutex mutex_;
  Clock::time_point finished_{};
  bool failed_ = true;
  std::string payload_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s FEED_URL HOME BASE_URL\n", argv[0]);
    return 2;
  }
  const std::string feed_url = argv[1], home = argv[2], base_url = argv[3];
  ::setenv("HOME", home.c_str(), 1);

  oi::logging::Options options;
  options.home = home;
  options.bundle_identifier = std::string(oi::product::kBundleIdentifier);
  options.product_name = std::string(oi::product::kProductName);
  if (auto started = oi::logging::init(options); !started) {
    std::fprintf(stderr, "%s\n", started.error().message.c_str());
    return 1;
  }

  oi::Settings settings;
  settings.feed_server = base_url;
  settings.alternate_download_host = "127.0.0.1";
  settings.bug_report_endpoint = base_url + "/bugreport/BugReport.php";
  settings.report_email = "bench@localhost";
  settings.system_applications_dir = home + "/SystemApplications";
  settings.installer_version = "1.0.0";

  auto app = std::make_shared<FinishClock>();
  oi::AppInfo info{
      "Quorvia Vexlo Video Downloader", "com.quorvia.vexlo", feed_url, "video", "vexlo", "quorvia"};
  const auto start = Clock::now();
  oi::install(info, app, settings);

  std::lock_guard lock(app->mutex_);
  const double ms = std::chrono::duration<double, std::milli>(app->finished_ - start).count();
  std::fprintf(stderr, "install_finished after %.1f ms: %s\n", ms, app->payload_.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  // The bug-report configuration task may still run: end without waiting.
  std::_Exit(app->failed_ ? 1 : 0);
}
