// The environment a test hands to a child process it starts.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace oi::testing {

// This process's environment changed by changes (an empty value removes the
// variable), as NAME=VALUE entries for execve.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& changes);

}  // namespace oi::testing
