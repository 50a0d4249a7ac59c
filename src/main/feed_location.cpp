/*
 * Works out which update feed address this run uses in place of the page's own. process_arguments
 * splits the kernel's NUL-separated command line. get_feed_url_from_env first takes FEED_URL and
 * then lets a --feed-url value on that command line override it. When neither gives a non-empty
 * value, it falls back to the path of a feed file inside the app bundle. A result ending in "/" is
 * treated as a folder and gets the feed file name appended.
 */
#include "main/feed_location.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

#include "common/text.h"
#include "main/logging.h"
#include "util/paths.h"

namespace oi {
namespace {

constexpr std::string_view kFeedUrlSwitch = "--feed-url";
constexpr std::string_view kLocalFeed = "application/latest-mac.yml";
constexpr std::string_view kFeedFileName = "latest-mac.yml";

std::shared_ptr<spdlog::logger> log() {
  return logging::get(logging::kMain);
}

// bytes as they are when they are text, else nothing.
std::optional<std::string> as_text(std::string_view bytes) {
  if (!text::is_utf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

// Empty when the bundle directory is unknown, the file is missing or its existence cannot be
// checked; the result is a plain file path, not a URL.
std::optional<std::string> local_feed_file() {
  const auto bundle_dir = get_app_bundle_dir();
  if (!bundle_dir) return std::nullopt;
  const std::filesystem::path path = *bundle_dir / kLocalFeed;
  std::error_code error;
  const bool exists = std::filesystem::exists(path, error);
  log()->info("check local yml path: {}, exist {}", text::to_text_lossy(path.native()), exists);
  if (!exists) return std::nullopt;
  // Application paths are text on the systems we ship for; one that is not
  // cannot be handed on as an address.
  return as_text(path.native());
}

}  // namespace

std::vector<std::string> process_arguments() {
  // An unreadable file gives an empty list. A final argument without its NUL is still kept, and
  // two NULs in a row yield an empty argument: "a\0\0b\0" gives "a", "" and "b".
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string raw{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {  // every argument ends with a NUL
    const std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) {
      args.push_back(raw.substr(start));
      break;
    }
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::optional<std::string> get_feed_url_from_env() {
  return get_feed_url_from_env(process_arguments());
}

std::optional<std::string> get_feed_url_from_env(const std::vector<std::string>& args) {
  std::string candidate;
  // A FEED_URL that is not UTF-8 is ignored rather than converted, leaving the candidate empty.
  if (const char* value = std::getenv("FEED_URL")) {
    if (auto text = as_text(value)) {
      log()->info("get feed url from env: {}", *text);
      candidate = std::move(*text);
    }
  }

  log()->info("args: {}", text::debug_list(args));
  // Only the first --feed-url counts. When it is the last argument there is no value, and the
  // FEED_URL value stays. The value itself is converted lossily, so its encoding never rejects it.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != kFeedUrlSwitch) continue;
    if (i + 1 < args.size()) candidate = text::to_text_lossy(args[i + 1]);
    break;
  }

  // An empty FEED_URL and an empty --feed-url value both end up here, at the local feed file.
  if (candidate.empty()) {
    auto local = local_feed_file();
    if (!local) return std::nullopt;
    candidate = std::move(*local);
  }

  if (candidate.ends_with('/')) candidate += kFeedFileName;
  return candidate;
}

}  // namespace oi
