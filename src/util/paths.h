#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace oi {

// The folder that holds the installer's bundle: four levels above the executable.
std::optional<std::filesystem::path> get_app_bundle_dir();
// Four levels above the given path; none when it has fewer ancestors.
std::optional<std::filesystem::path> bundle_dir_of(const std::filesystem::path& executable);
// HOME when set and not empty, else the user database; empty when neither.
std::filesystem::path get_home_path();
// HOME/Library/Application Support/NAME, or "Could not find app data directory".
Result<std::filesystem::path> get_appdata_dir(const std::string& name);
// The path once something exists there, created with its parents if needed.
Result<std::filesystem::path> make_dir_exist(std::filesystem::path path);

}  // namespace oi
