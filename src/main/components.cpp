// Installing the downloaded components into the product folder, and the
// local manifest componments.json that records them.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/text.h"
#include "main/events.h"
#include "main/install.h"
#include "main/install_text.h"
#include "main/logging.h"
#include "util/extract.h"

namespace oi {

namespace {

namespace fs = std::filesystem;

// Progress events sent from this file stay between 0 and this value; announce scales each
// component's share of the total bytes onto it.
constexpr double kComponentsShare = 90.0;  // the rest of the scale belongs to the installer step
constexpr std::string_view kNodeModules = "node_modules";

std::shared_ptr<spdlog::logger> log() {
  return logging::get(logging::kMain);
}

// Sums the sizes recorded on the components, not bytes found on disk. The result is the
// denominator of every progress value.
std::uint64_t total_size(const std::vector<const LocalComponent*>& components) {
  std::uint64_t total = 0;
  for (const auto* component : components) total += component->size;
  return total;
}

// Checks every entry before anything is touched, so a bad role or a component without a downloaded
// archive fails the whole install with the product folder unchanged. A role must be a single path
// component because it is joined onto the product folder, and that directory is then removed
// whole.
Result<void> check_roles(const std::vector<const LocalComponent*>& components) {
  for (const auto* component : components) {
    if (!is_single_path_component(component->role)) {
      log()->error("invalid component role: {}", text::debug_quoted(component->role));
      return fail("Invalid component role: " + text::to_text_lossy(component->role));
    }
    if (!component->path) return fail("Download failed");
  }
  return {};
}

void announce(AppHandle& app, const std::string& role, std::uint64_t installed,
              std::uint64_t total) {
  // Progress counts the bytes of components finished before this one. With sizes 30 and 70, the
  // first event reports 0 and the second 30/100*90 = 27, so 90 itself is never sent here. A total
  // of 0 gives NaN, which to_json writes as null.
  InstallStatePayload payload;
  payload.state = InstallState::Installing;
  payload.role = role;
  payload.progress = static_cast<double>(installed) / static_cast<double>(total) * kComponentsShare;
  payload.total_bytes = total;
  app.emit(kInstallStateChanged, to_json(payload));
}

Result<void> remove_old_component_dir(const LocalComponent& component, const fs::path& dir) {
  std::error_code ec;
  // A failed existence check counts as absent; only a failed remove_all stops the install.
  if (!fs::exists(dir, ec)) return {};
  log()->debug("removing old component dir: {}", component.role);
  fs::remove_all(dir, ec);
  if (ec) return fail(ec.message());
  return {};
}

// A node_modules component may carry its content as node_modules.asar_tmp,
// which replaces node_modules.asar once unpacked.
Result<void> finish_node_modules(const fs::path& product_dir) {
  const auto tmp = product_dir / "node_modules.asar_tmp";
  std::error_code ec;
  if (!fs::exists(tmp, ec)) return {};
  log()->debug("rename node_modules.asar_tmp to node_modules.asar");
  fs::rename(tmp, product_dir / "node_modules.asar", ec);
  if (ec) return fail(ec.message());
  return {};
}

Result<void> install_component(const LocalComponent& component, const fs::path& product_dir) {
  // Expects component.path to be set, which check_roles ensures. The old directory goes first so
  // that extraction does not mix old and new files. The archive is deleted only after a successful
  // extraction, and a failed delete is not an error.
  const auto& archive = *component.path;
  if (auto removed = remove_old_component_dir(component, product_dir / component.role); !removed)
    return removed;
  log()->info("Extracting file: {} to {}", archive, text::debug_quoted(product_dir.string()));
  if (auto extracted = extract_with_progress(archive, product_dir.string()); !extracted) {
    log()->info("Failed to extract file: {}", archive);
    return extracted;
  }
  log()->debug("Extracted file");
  std::error_code ec;
  if (fs::remove(archive, ec)) log()->debug("Removed zip file");
  if (component.role == kNodeModules) return finish_node_modules(product_dir);
  return {};
}

fs::path installed_location(const LocalComponent& component, const fs::path& product_dir) {
  // Gives the path recorded in the manifest: the role's directory, or for node_modules the packed
  // node_modules.asar file when no such directory exists after install.
  auto location = product_dir / component.role;
  std::error_code ec;
  if (component.role == kNodeModules && !fs::exists(location, ec))
    location = product_dir / "node_modules.asar";
  return location;
}

Result<void> write_text_file(const fs::path& path, const std::string& text) {
  // The deleter closes the file on every early return. Closing explicitly through release below
  // lets a failure on close be reported instead of lost.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!file) return fail(std::strerror(errno));
  if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size())
    return fail(std::strerror(errno));
  if (std::fclose(file.release()) != 0) return fail(std::strerror(errno));
  return {};
}

}  // namespace

Result<void> install_components(const std::vector<const LocalComponent*>& components,
                                const fs::path& product_dir, AppHandle& app) {
  // An empty list succeeds without emitting any event. Components are installed in the given
  // order, and the first failure stops the loop; components installed before it stay in place.
  if (components.empty()) return {};
  if (auto checked = check_roles(components); !checked) return checked;
  const std::uint64_t total = total_size(components);
  std::uint64_t installed = 0;
  for (const auto* component : components) {
    announce(app, component->role, installed, total);
    if (auto done = install_component(*component, product_dir); !done) return done;
    installed += component->size;
  }
  return {};
}

Result<void> write_components_json(const fs::path& manifest_path, const fs::path& product_dir,
                                   const std::vector<const LocalComponent*>& components) {
  // ordered_json keeps records in input order. Two components with the same role leave a single
  // record holding the later one's data.
  auto manifest = nlohmann::ordered_json::object();
  for (const auto* component : components) {
    nlohmann::ordered_json record;
    record["role"] = component->role;
    record["version"] = component->version;
    record["size"] = component->size;
    record["md5"] = component->md5;
    record["path"] = installed_location(*component, product_dir).string();
    manifest[component->role] = std::move(record);
  }
  // Writes compact output (indent -1). Invalid UTF-8 in a role or version is replaced instead of
  // thrown on, so writing the manifest does not fail on it.
  const auto text = manifest.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return write_text_file(manifest_path, text);
}

}  // namespace oi
