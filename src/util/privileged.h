#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace oi {

// The sh -c line that asks for administrator rights through osascript.
std::string build_sudo_script_line(const std::string& command,
                                   const std::vector<std::string>& args);

// Runs the command as administrator after the system's prompt; its standard
// output on success, its standard error text on failure.
Result<std::string> execute_command_with_gui_sudo(const std::string& command,
                                                  std::vector<std::string> args);

}  // namespace oi
