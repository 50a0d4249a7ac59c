// The Linux side of the platform seam: the running executable's path and the
// desktop's opener. A macOS build supplies the same functions in its own file.
#include <filesystem>
#include <system_error>

#include "platform/process.h"

namespace oi::platform {

std::optional<std::filesystem::path> current_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

void open_with_desktop(const std::string& path) {
  // Looked up through PATH; the opener's outcome is not ours to judge.
  (void)run_process({"xdg-open", path});
}

}  // namespace oi::platform
