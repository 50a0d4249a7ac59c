// The installation: component download stage, component installation and
// manifest, the install pipeline and the install command around it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "download/download.h"
#include "main/app_handle.h"
#include "main/app_info.h"
#include "main/settings.h"
#include "parser/feed.h"
#include "runtime/channel.h"

namespace oi {

// One downloaded component.
struct LocalComponent {
  std::string role;
  std::string version;
  std::uint64_t size = 0;
  std::string md5;
  std::optional<std::string> path;  // absent when the download failed
};

std::uint64_t calc_totol_download_size(const Config& config);

// Never fails as a whole: a component that could not be fetched and verified
// comes back without a path.
LocalComponent download_componment(const Settings& settings, Component component,
                                   std::filesystem::path cache_dir, std::string backup_feed_url,
                                   runtime::Sender<ProgressMessage> progress);

// Turns byte counts into "Downloading" events until every sender is gone.
void run_progress_aggregator(std::shared_ptr<AppHandle> app,
                             runtime::Receiver<ProgressMessage> receiver, std::uint64_t total);

// Unpacks each component archive into the product folder (replacing the
// component's earlier folder) and deletes the archive.
Result<void> install_components(const std::vector<const LocalComponent*>& components,
                                const std::filesystem::path& product_dir, AppHandle& app);
// Writes componments.json: one member per role, the later entry winning.
Result<void> write_components_json(const std::filesystem::path& manifest_path,
                                   const std::filesystem::path& product_dir,
                                   const std::vector<const LocalComponent*>& components);

// Fails unless the product name and identifier each name exactly one folder
// entry: they name the data and product folders and the application that an
// installation removes and replaces.
Result<void> validate_app_info(const AppInfo& info);

// One installation from the feed to the unpacked application. Blocks the
// calling thread; emits install_state_changed, never install_finished.
Result<void> run_install(const AppInfo& info, std::shared_ptr<AppHandle> app,
                         const Settings& settings);

// The install command: one installation at a time, error report on failure,
// install_finished, then the launch of the installed application. Blocks the
// calling thread for the whole installation; a call made while another
// installation runs returns at once and does nothing.
void install(AppInfo info, std::shared_ptr<AppHandle> app, const Settings& settings);

}  // namespace oi
