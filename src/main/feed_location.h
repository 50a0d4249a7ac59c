#pragma once

#include <optional>
#include <string>
#include <vector>

namespace oi {

// The feed address that overrides the page's for this run: the value after
// the first "--feed-url", else FEED_URL, else the local feed file
// "application/latest-mac.yml" beside the installer's bundle. A value ending
// in "/" gets "latest-mac.yml" appended.
std::optional<std::string> get_feed_url_from_env();

// The same, with the command line given (program path first). Reads FEED_URL
// and the file system like the above; logs under "online_installer".
std::optional<std::string> get_feed_url_from_env(const std::vector<std::string>& args);

// The process's command line (/proc/self/cmdline), program path first.
std::vector<std::string> process_arguments();

}  // namespace oi
