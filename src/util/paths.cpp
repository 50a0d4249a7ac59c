/*
 * Locates the folders the installer works with: the folder four levels above the running
 * executable, the user's home, and NAME under Library/Application Support in that home. It also
 * creates a directory when nothing exists at a path. get_app_bundle_dir climbs from the executable
 * path through bundle_dir_of. get_appdata_dir builds on get_home_path, which prefers HOME and
 * falls back to the password database.
 */
#include "util/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/process.h"

namespace oi {
namespace {

constexpr int kBundleDepth = 4;  // FOLDER/NAME.app/Contents/MacOS/EXECUTABLE

std::filesystem::path home_from_user_database() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may report no limit (-1), in which case the buffer starts at 16384 bytes. On ERANGE
  // the buffer doubles until it reaches 1 MiB (1u << 20); after that the lookup gives up with an
  // empty path.
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !found->pw_dir) return {};
    return found->pw_dir;
  }
}

}  // namespace

std::optional<std::filesystem::path> bundle_dir_of(const std::filesystem::path& executable) {
  std::filesystem::path dir = executable;
  for (int i = 0; i < kBundleDepth; ++i) {
    // The root's parent is itself: that is no parent.
    if (!dir.has_relative_path() || !dir.has_parent_path()) return std::nullopt;
    dir = dir.parent_path();
  }
  return dir;
}

std::optional<std::filesystem::path> get_app_bundle_dir() {
  auto exe = platform::current_executable_path();
  if (!exe) return std::nullopt;
  return bundle_dir_of(*exe);
}

std::filesystem::path get_home_path() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  return home_from_user_database();
}

Result<std::filesystem::path> get_appdata_dir(const std::string& name) {
  auto home = get_home_path();
  if (home.empty()) return fail("Could not find app data directory");
  return home / "Library" / "Application Support" / name;
}

Result<std::filesystem::path> make_dir_exist(std::filesystem::path path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return path;  // a plain file counts as present
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(ec.message());
  return path;
}

}  // namespace oi
