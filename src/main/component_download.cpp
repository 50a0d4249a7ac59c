// The component download stage: every component of the feed fetched into the
// cache folder with three attempts and a digest check, a replacement digest
// from the backup feed, a last try from the alternate download host, and the
// aggregator that turns byte counts into one percentage for the page.
#include <algorithm>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>
#include <unordered_map>

#include "common/text.h"
#include "main/events.h"
#include "main/http_client.h"
#include "main/install.h"
#include "main/install_text.h"
#include "main/logging.h"
#include "url/url.h"
#include "util/digest.h"

namespace oi {

namespace {

namespace fs = std::filesystem;

// Attempts against the main host; the alternate host gets one more try after these.
constexpr int kAttempts = 3;
constexpr long kDownloadTimeoutSeconds = 90;
constexpr std::size_t kMd5HexLength = 32;

std::shared_ptr<spdlog::logger> log() {
  return logging::get(logging::kMain);
}

// Anything that does not start with http (https included) counts as a file path, as does any text
// shorter than four characters.
bool is_local_path(const std::string& url) {
  return url.size() < 4 || !url.starts_with("http");
}

// Empty when the file cannot be read, which never matches a non-empty digest.
std::string compute_digest(const std::string& path, const std::string& expected) {
  // The length of the expected digest picks the algorithm: 32 characters means MD5 and any other
  // length means SHA-512, so a feed may give either kind.
  auto digest = expected.size() == kMd5HexLength ? calc_md5(path, false) : calc_sha512(path, true);
  return digest ? *digest : std::string();
}

// Offline mode: the feed names files beside it; the role names the copy.
std::optional<std::string> copy_local_component(const Component& component,
                                                const fs::path& cache_dir,
                                                runtime::Sender<ProgressMessage>& progress) {
  const auto target = cache_dir / component.role;
  std::error_code ec;
  fs::copy_file(component.url, target, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    log()->info("copy {} error: {}", component.url, ec.message());
    return std::nullopt;
  }
  log()->info("copy {} success", component.url);
  // A target path that is not valid UTF-8 counts as no file, even though the copy was made.
  // Otherwise the full declared size is reported in one message, because a copy gives no partial
  // counts.
  if (!text::is_utf8(target.string())) return std::nullopt;
  (void)progress.send({component.role, component.size});
  return target.string();
}

// The caller stores whichever digest the file was last checked against, including one that came
// from the backup feed.
struct AttemptsOutcome {
  std::optional<std::string> path;
  std::string expected;  // the digest expected last
};

AttemptsOutcome download_with_attempts(const Component& component, const fs::path& cache_dir,
                                       const std::string& backup_feed_url,
                                       const std::shared_ptr<const HttpClient>& client,
                                       const runtime::Sender<ProgressMessage>& progress) {
  AttemptsOutcome outcome{std::nullopt, component.md5};
  std::string previous;
  // The version is sent as a query. get_file_name drops the query, so the saved file name is the
  // same for every version.
  const auto url = component.url + "?t=" + component.version;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    log()->debug("try download {}/3 {}", attempt, component.role);
    auto downloaded = download_file(component.role, url, cache_dir, client, {}, progress);
    // A failed transfer uses up an attempt but leaves the remembered digest unchanged.
    if (!downloaded) {
      log()->error("Failed to download {}/3 {}: {}", attempt, component.url,
                   downloaded.error().message);
      continue;
    }
    // When the feed gives no digest, the first file that downloads is accepted without a check.
    if (outcome.expected.empty()) {
      outcome.path = *downloaded;
      return outcome;
    }
    const auto computed = compute_digest(*downloaded, outcome.expected);
    if (computed == outcome.expected) {
      outcome.path = *downloaded;
      return outcome;
    }
    log()->info("{} md5 not match: {} != {}", component.role, computed, outcome.expected);
    // The backup feed is asked only after two identical wrong digests in a row. For example, with
    // feed digest E: attempt 1 yields X, which is remembered; attempt 2 yields X again, so E is
    // replaced by the backup's digest E2; attempt 3 downloads again and is checked against E2. An
    // unreadable file gives an empty digest, which is never remembered.
    if (previous.empty() || previous != computed) {
      previous = computed;
      continue;
    }
    // The same file twice: the file is taken to be right and the feed's
    // digest to be stale, so the backup feed is asked for the current one.
    auto alternate = get_alternate_component(*client, backup_feed_url, component.role);
    // Without a backup digest the attempts stop early, keeping the feed's digest and returning no
    // path.
    if (!alternate) {
      log()->error("get md5 from alternate url error");
      return outcome;
    }
    log()->info("{} get md5 from alternate url: {}", component.role, alternate->md5);
    outcome.expected = alternate->md5;
  }
  return outcome;
}

std::optional<std::string> download_from_alternate_host(
    const Settings& settings, const Component& component, const std::string& expected,
    const fs::path& cache_dir, const std::shared_ptr<const HttpClient>& client,
    const runtime::Sender<ProgressMessage>& progress) {
  // Only URLs that contain "dl." are retried on the alternate host; others end here with no file.
  if (component.url.find("dl.") == std::string::npos) return std::nullopt;
  auto parsed = url::parse(component.url);
  if (!parsed) return std::nullopt;
  if (!parsed->set_host(settings.alternate_download_host))
    log()->error("Failed to set alternate hostname for URL: {}", component.url);
  const auto alternate_url = parsed->href();
  log()->info("try download from alternate url: {}", alternate_url);
  auto downloaded = download_file(component.role, alternate_url, cache_dir, client, {}, progress);
  if (!downloaded) {
    log()->error("Failed to download from {}: {}", alternate_url, downloaded.error().message);
    return std::nullopt;
  }
  // A file from the alternate host is kept only when a digest is known and the file matches it.
  if (expected.empty()) return std::nullopt;
  const auto computed = compute_digest(*downloaded, expected);
  if (computed == expected) return *downloaded;
  log()->info("{} md5 not match: {} != {}", component.role, computed, expected);
  return std::nullopt;
}

// Clamps at the largest value instead of wrapping, so very large declared sizes cannot make a
// total come out small.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

// The sum of the declared sizes, used as the denominator of the page's percentage.
std::uint64_t calc_totol_download_size(const Config& config) {
  std::uint64_t total = 0;
  for (const auto& component : config.componments) total = saturating_add(total, component.size);
  return total;
}

LocalComponent download_componment(const Settings& settings, Component component,
                                   fs::path cache_dir, std::string backup_feed_url,
                                   runtime::Sender<ProgressMessage> progress) {
  log()->info("start download component {} {}, url: {} md5: {}", component.role, component.version,
              component.url, component.md5);
  // md5 starts as the feed's digest and path starts empty; each branch below fills in the path at
  // most and, when downloading, the digest last checked.
  LocalComponent result{component.role, component.version, component.size, component.md5,
                        std::nullopt};
  // The role names a file in the cache folder and, later, a folder that is
  // removed recursively: it must stay one entry inside those folders.
  if (!is_single_path_component(component.role)) {
    log()->error("invalid component role: {}", text::debug_quoted(component.role));
  } else if (is_local_path(component.url)) {
    result.path = copy_local_component(component, cache_dir, progress);
  } else if (auto client = create_http_client(kDownloadTimeoutSeconds); !client) {
    log()->error("Failed to build request client: {}", client.error().message);
  } else {
    auto outcome = download_with_attempts(component, cache_dir, backup_feed_url, *client, progress);
    result.md5 = outcome.expected;
    // The alternate host is tried only when the attempts accepted no file, and its file is checked
    // against the digest the attempts ended with.
    result.path = outcome.path ? outcome.path
                               : download_from_alternate_host(settings, component, outcome.expected,
                                                              cache_dir, *client, progress);
  }
  log()->info("end download component {}", component.role);
  return result;
}

void run_progress_aggregator(std::shared_ptr<AppHandle> app,
                             runtime::Receiver<ProgressMessage> receiver, std::uint64_t total) {
  std::unordered_map<std::string, std::uint64_t> counts;
  while (auto message = receiver.recv()) {
    // Each message carries a running total for its key, so it replaces that key's count instead of
    // adding to it.
    counts[message->first] = message->second;
    std::uint64_t sum = 0;
    for (const auto& [role, count] : counts) sum = saturating_add(sum, count);
    InstallStatePayload payload;
    payload.state = InstallState::Downloading;
    // The sum is capped at the total, so the figure stays at or below 100. For example, with a
    // total of 200, counts of 150 and 100 give 250, which is capped to 200, or 100%.
    payload.progress =
        static_cast<double>(std::min(sum, total)) / static_cast<double>(total) * 100.0;
    payload.total_bytes = total;
    // One event is emitted per message; the loop ends when recv yields nothing.
    app->emit(kInstallStateChanged, to_json(payload));
  }
}

}  // namespace oi
