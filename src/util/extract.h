#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace oi {

// The 7z tool beside the running executable; none when its path cannot be formed.
std::optional<std::filesystem::path> sevenzip_tool_path();

// Checks the 7z/ZIP signature, then runs the tool: "x" "-y" ARCHIVE "-oOUT".
Result<void> extract_with_progress(const std::string& archive, const std::string& out_dir);
Result<void> extract_7z_with_progress(const std::string& archive, const std::string& out_dir);

// The same two steps with the tool given explicitly (none: its path could not
// be formed). The functions above call these with sevenzip_tool_path().
Result<void> extract_with_tool(const std::optional<std::filesystem::path>& tool,
                               const std::string& archive, const std::string& out_dir);
Result<void> extract_7z_with_tool(const std::optional<std::filesystem::path>& tool,
                                  const std::string& archive, const std::string& out_dir);

}  // namespace oi
