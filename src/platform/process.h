// Starting external programs with their arguments as separate entries (no
// shell line), capturing their output.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace oi::platform {

struct ProcessOutput {
  std::string out;
  std::string err;
  std::optional<int> exit_code;  // none when ended by a signal
};

// Runs argv[0] (a path, or a name looked up on PATH) with no input and waits
// for its end. An error means it could not be started.
Result<ProcessOutput> run_process(const std::vector<std::string>& argv);

// The running executable's path; none when the platform cannot tell.
std::optional<std::filesystem::path> current_executable_path();

// Opens an application or document the way the desktop does ("open" on
// macOS, "xdg-open" here); waits for the opener to return, result ignored.
void open_with_desktop(const std::string& path);

}  // namespace oi::platform
