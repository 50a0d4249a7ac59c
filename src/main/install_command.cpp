// The install command around the pipeline: one installation at a time, the
// bug-report address fetched beside it, the error report after a failure,
// install_finished, and the launch of the installed application.
#include <atomic>
#include <memory>

#include "common/text.h"
#include "main/events.h"
#include "main/feed_location.h"
#include "main/install.h"
#include "main/logging.h"
#include "platform/process.h"
#include "report/report.h"
#include "runtime/guarded.h"
#include "runtime/task.h"
#include "util/paths.h"

namespace oi {

namespace {

using ReportAddress = runtime::Guarded<std::string>;

std::atomic<bool> installation_running{false};

std::shared_ptr<spdlog::logger> log() {
  return logging::get(logging::kMain);
}

// Runs beside the installation and is never awaited: the address is stored
// only if it arrives, and a failure path that finds the lock busy or the
// address empty simply sends no report.
void start_bug_report_config_task(Settings settings, std::string app_id,
                                  std::shared_ptr<ReportAddress> address) {
  runtime::spawn([settings = std::move(settings), app_id = std::move(app_id),
                  address = std::move(address)] {
    auto url = get_bug_report_config(settings, app_id, settings.installer_version);
    if (!url) return;
    log()->info("get report url: {}", *url);
    auto guard = address->lock();
    *guard = *url;
    log()->info("success get bug report config");
  }).detach();
}

void report_failure(const Settings& settings, const AppInfo& info, ReportAddress& address) {
  auto guard = address.try_lock();
  if (!guard || (*guard)->empty()) return;
  log()->info("report error to {}", **guard);
  (void)report_error_to_server(settings, **guard, info.appId, info.name,
                               settings.installer_version);
}

void finish(AppHandle& app, const Result<void>& outcome) {
  app.emit(kInstallFinished, to_json(outcome ? InstallResult{false, std::nullopt}
                                             : InstallResult{true, outcome.error().message}));
  installation_running.store(false);
}

}  // namespace

void install(AppInfo info, std::shared_ptr<AppHandle> app, const Settings& settings) {
  bool idle = false;
  if (!installation_running.compare_exchange_strong(idle, true)) return;

  // Refused before anything is fetched, created or removed.
  if (auto valid = validate_app_info(info); !valid) {
    log()->error("failed to install app: {}", valid.error().message);
    finish(*app, valid);
    return;
  }

  auto report_address = std::make_shared<ReportAddress>();
  start_bug_report_config_task(settings, info.appId, report_address);
  if (auto feed_url = get_feed_url_from_env()) info.feedUrl = *feed_url;
  log()->info("install {}/{}/{}, name: {}, {}, feed {}", info.business, info.product, info.brand,
              info.name, info.appId, info.feedUrl);

  auto outcome = run_install(info, app, settings);
  if (!outcome) {
    log()->error("failed to install app: {}", outcome.error().message);
    report_failure(settings, info, *report_address);
    finish(*app, outcome);
    return;
  }
  finish(*app, outcome);
  platform::open_with_desktop(text::to_text_lossy(get_home_path().string()) + "/Applications/" +
                              info.name + ".app");
}

}  // namespace oi
