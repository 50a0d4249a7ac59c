// Internal to the url module: the special schemes and their default ports.
#pragma once

#include <optional>
#include <string_view>

namespace oi::url::detail {

// Schemes with hosts, hierarchical paths and backslashes read as slashes.
inline bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

inline std::optional<int> default_port_of(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace oi::url::detail
