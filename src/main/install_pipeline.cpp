// The install pipeline: from the release feed to the unpacked application.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

#include "common/text.h"
#include "main/events.h"
#include "main/http_client.h"
#include "main/install.h"
#include "main/install_text.h"
#include "main/logging.h"
#include "platform/process.h"
#include "runtime/task.h"
#include "util/extract.h"
#include "util/paths.h"
#include "util/privileged.h"

namespace oi {

namespace {

namespace fs = std::filesystem;

// Capacity of the progress channel that run_install opens between the download tasks, which send
// byte counts, and the detached aggregator, which turns them into events.
constexpr std::size_t kProgressChannelCapacity = 100;
// Components of this role stay out of the product folder and the manifest; their archive is
// unpacked into HOME/Applications as the application itself.
constexpr std::string_view kInstallerRole = "installer";

std::shared_ptr<spdlog::logger> log() {
  return logging::get(logging::kMain);
}

// Fields left unset stay absent from the payload; the Downloading step, for example, sends
// progress 0.0 and a total of 0 before the real total is known.
void emit_state(AppHandle& app, InstallState state, std::optional<std::string> role = std::nullopt,
                std::optional<double> progress = std::nullopt,
                std::optional<std::uint64_t> total_bytes = std::nullopt) {
  app.emit(kInstallStateChanged,
           to_json(InstallStatePayload{state, std::move(role), progress, total_bytes}));
}

// Lower-case "http" only: anything else, an upper-case prefix included, is a file path.
bool is_network_address(const std::string& feed_url) {
  return feed_url.size() >= 4 && feed_url.starts_with("http");
}

// With feed_server "S", business "b", product "p" and brand "r" this gives
// "S/config/mac/b/p/r/latest-mac.yml"; parse_yml receives it next to the primary address.
std::string backup_feed_url(const Settings& settings, const AppInfo& info) {
  return settings.feed_server + "/config/mac/" + info.business + "/" + info.product + "/" +
         info.brand + "/latest-mac.yml";
}

struct Feed {
  Config config;
  std::string backup_url;  // empty in offline mode
};

// A local path is parsed directly and gets an empty backup address; a network address builds the
// backup and a fresh installer client on each call. In both branches the parser's own error is
// only logged, and the caller sees the generic "Failed to parse yml".
Result<Feed> obtain_feed(const AppInfo& info, const Settings& settings) {
  if (!is_network_address(info.feedUrl)) {
    log()->info("offline mode, use local yml {}", info.feedUrl);
    auto config = parse_yml_from_file(info.feedUrl);
    if (!config) {
      log()->error("Failed to parse yml: {}", config.error().message);
      return fail("Failed to parse yml");
    }
    return Feed{std::move(*config), ""};
  }
  auto backup = backup_feed_url(settings, info);
  auto client = create_http_client();
  if (!client) return fail(client.error());
  auto config = parse_yml(**client, info.feedUrl, backup);
  if (!config) {
    log()->error("Failed to parse yml: {}", config.error().message);
    return fail("Failed to parse yml");
  }
  return Feed{std::move(*config), std::move(backup)};
}

struct Folders {
  fs::path data;
  fs::path product;
  fs::path cache;
};

// The product and cache folders lie inside the data folder, so it must exist first; each step
// creates a missing folder and stops at the first failure. The names used here must already have
// passed check_app_info.
Result<Folders> prepare_folders(const AppInfo& info) {
  auto data_dir = get_appdata_dir(info.name);
  if (!data_dir) return fail(data_dir.error());
  auto data = make_dir_exist(std::move(*data_dir));
  if (!data) return fail(data.error());
  auto product = make_dir_exist(*data / info.appId);
  if (!product) return fail(product.error());
  auto cache = make_dir_exist(*data / "installer-cache");
  if (!cache) return fail(cache.error());
  return Folders{std::move(*data), std::move(*product), std::move(*cache)};
}

// One task per component, each with its own copies of the settings, cache path, backup address and
// progress sender. join_all waits for every task; a component that failed still comes back,
// without a path, so this only fails when joining itself fails.
Result<std::vector<LocalComponent>> download_components(
    const Settings& settings, const Config& config, const Folders& folders,
    const std::string& backup_url, const runtime::Sender<ProgressMessage>& progress) {
  std::vector<runtime::Task<LocalComponent>> tasks;
  tasks.reserve(config.componments.size());
  for (const auto& component : config.componments) {
    tasks.push_back(runtime::spawn(
        [settings, component, cache = folders.cache, backup_url, progress]() mutable {
          return download_componment(settings, std::move(component), std::move(cache),
                                     std::move(backup_url), std::move(progress));
        }));
  }
  auto results = runtime::join_all(tasks);
  if (!results) {
    log()->error("Failed to download files: {}", results.error().message);
    return fail(results.error());
  }
  return results;
}

// Removes an old copy of the application; with the administrator prompt when
// the user's own rights do not suffice.
Result<void> remove_old_application(const Settings& settings, const AppInfo& info) {
  const std::string path = settings.system_applications_dir + "/" + info.name + ".app";
  std::error_code ec;
  // When existence cannot be determined, exists returns false and nothing is removed.
  if (!fs::exists(path, ec)) return {};
  fs::remove_all(path, ec);
  if (!ec) return {};
  // Only when removal with the user's rights fails is the privileged prompt used.
  auto removed = execute_command_with_gui_sudo("rm", {"-rf", "\\\"" + path + "\\\""});
  if (!removed) return fail(removed.error());
  return {};
}

// Exit code 2 gives "Some(2)", no exit code gives "None"; the text appears in the log and in the
// failure message.
std::string exit_status_text(const std::optional<int>& code) {
  return code ? "Some(" + std::to_string(*code) + ")" : "None";
}

// Unpacks the product archive into HOME/Applications with the 7z tool. A run
// ended by a signal has no exit code and counts as success.
Result<void> run_installer_archive(const std::string& archive) {
  // Without a tool nothing can be unpacked, so the step fails rather than
  // reporting an installation that did not happen.
  auto tool = sevenzip_tool_path();
  if (!tool) return fail("exec 7z error");
  const std::vector<std::string> args = {
      "x", "-y", archive, "-o" + text::to_text_lossy(get_home_path().string()) + "/Applications/"};
  log()->info("run installer: {}", text::debug_list(args));
  // The tool path is the first argument, followed by the 7z arguments.
  std::vector<std::string> argv = {tool->string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto output = platform::run_process(argv);
  if (!output) {
    log()->info("{}", output.error().message);
    return fail("exec 7z error");
  }
  const auto status = exit_status_text(output->exit_code);
  log()->info("command exit status {}", status);
  // Only a present, non-zero code fails; 7z's output is logged just in that case.
  if (output->exit_code && *output->exit_code != 0) {
    log()->info("7z output: {}", output->out);
    return fail("exec 7z error, error code " + status);
  }
  return {};
}

Result<void> check_app_info(const AppInfo& info) {
  if (!is_single_path_component(info.name))
    return fail("Invalid product name: " + text::to_text_lossy(info.name));
  if (!is_single_path_component(info.appId))
    return fail("Invalid product identifier: " + text::to_text_lossy(info.appId));
  return {};
}

}  // namespace

// Public entry for the same check, so install can refuse bad names before starting the bug-report
// task or touching any folder.
Result<void> validate_app_info(const AppInfo& info) {
  return check_app_info(info);
}

// Steps run in a fixed order: feed, folders, parallel downloads, product components and manifest,
// then removal of the old application and unpacking of the installer archive. Every failure
// returns at once without undoing earlier steps.
Result<void> run_install(const AppInfo& info, std::shared_ptr<AppHandle> app,
                         const Settings& settings) {
  // The name and identifier name folders that are created and removed.
  if (auto valid = check_app_info(info); !valid) return valid;

  emit_state(*app, InstallState::Parsing);
  auto feed = obtain_feed(info, settings);
  if (!feed) return fail(feed.error());
  const Config& config = feed->config;
  log()->info("get config finish, version: {}", config.version);
  // An empty component list fails with the same message as an unreadable feed.
  if (config.componments.empty()) return fail("Failed to parse yml");

  emit_state(*app, InstallState::Downloading, std::nullopt, 0.0, 0);
  auto folders = prepare_folders(info);
  if (!folders) return fail(folders.error());

  const auto total = calc_totol_download_size(config);
  log()->debug("total download size: {}", total);
  // run_install keeps one sender while each download task holds a copy; the aggregator ends once
  // all of them are gone, that is, after the tasks finish and this function returns.
  auto [progress, receiver] = runtime::make_channel<ProgressMessage>(kProgressChannelCapacity);
  runtime::spawn([app, receiver = std::move(receiver), total]() mutable {
    run_progress_aggregator(std::move(app), std::move(receiver), total);
  }).detach();

  auto results = download_components(settings, config, *folders, feed->backup_url, progress);
  if (!results) return fail(results.error());
  log()->info("Download finished");
  // Checked only after every download has ended: one missing component fails the whole
  // installation before anything is unpacked.
  for (const auto& result : *results)
    if (!result.path) return fail("Download failed");

  // Pointers into results, which live until the function returns; the installer component is left
  // out.
  std::vector<const LocalComponent*> manifest;
  for (const auto& result : *results)
    if (result.role != kInstallerRole) manifest.push_back(&result);
  if (auto installed = install_components(manifest, folders->product, *app); !installed)
    return installed;
  // A failed manifest write only skips the log line; the installation goes on.
  if (write_components_json(folders->data / "componments.json", folders->product, manifest))
    log()->info("write components.json");

  emit_state(*app, InstallState::Installing, std::string(kInstallerRole));
  // The first entry with the installer role is used; without one the product components are
  // already unpacked when the call fails.
  auto installer = std::find_if(results->begin(), results->end(),
                                [](const LocalComponent& c) { return c.role == kInstallerRole; });
  if (installer == results->end()) return fail("Failed to run installer");

  // The old application is removed before the new archive is unpacked, so a failed unpack leaves
  // no copy in the applications folder.
  if (auto removed = remove_old_application(settings, info); !removed) return removed;
  if (auto unpacked = run_installer_archive(*installer->path); !unpacked) {
    log()->error("Failed to run installer");
    return unpacked;
  }
  log()->info("installer completed");
  std::error_code ec;
  // A failed removal of the archive is ignored; the error code keeps it from throwing.
  if (fs::remove(*installer->path, ec)) log()->debug("Removed installer file");
  return {};
}

}  // namespace oi
