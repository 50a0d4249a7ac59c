// Fetching, resolving and caching release feeds.
#include "parser/feed.h"

#include <cerrno>
#include <cstdio>
#include <map>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/text.h"
#include "main/logging.h"
#include "runtime/guarded.h"
#include "url/url.h"

namespace oi {
namespace {

// Both attempts run back to back with no pause. Only a request that could not be sent at all gets
// the second attempt.
constexpr int kFeedAttempts = 2;

// Relative addresses of a feed whose own address is not absolute are made
// absolute against this host: a name that can never reach the network.
constexpr std::string_view kPlaceholderBase = "https://feed.localhost";

std::shared_ptr<spdlog::logger> log() {
  return logging::get(logging::kParser);
}

// Feed URL -> the Config parsed from it. Copies go in and out; the lock is
// held for one look-up or one store, never across a fetch.
runtime::Guarded<std::map<std::string, Config>>& feed_cache() {
  // A function-local static, created once on first use with thread-safe initialisation and shared
  // by every thread. Entries are only added or overwritten, never removed.
  static runtime::Guarded<std::map<std::string, Config>> cache;
  return cache;
}

// Reads in 16 KiB chunks until fread returns 0, then asks ferror whether that 0 meant end of file
// or a failure. An empty file gives an empty string.
Result<std::string> read_whole_file(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  const auto os_error = [&](int code) {
    return fail(fmt::format("cannot read {}: {}", text::to_text_lossy(path.native()),
                            std::generic_category().message(code)));
  };
  if (!file) return os_error(errno);
  std::string content;
  char buffer[16384];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, n);
  // errno is read before fclose, which could overwrite it.
  const int code = std::ferror(file) ? errno : 0;
  std::fclose(file);
  if (code != 0) return os_error(code);
  return content;
}

// The feed URL when it is absolute, else the backup feed URL when given, else
// the placeholder. The backup is only a fallback base: addresses of a feed
// served from the backup are still relative to the feed URL.
std::string choose_base(const std::string& feed_url, const std::string& backup_feed_url) {
  // An absolute feed URL is returned as is. A relative one such as feeds/latest.yml with no backup
  // gives the placeholder, so relative addresses resolve under a host that cannot be fetched.
  if (url::parse(feed_url)) return feed_url;
  if (!backup_feed_url.empty()) return backup_feed_url;
  return std::string(kPlaceholderBase);
}

// Needs a non-empty files list, which parse_feed_document guarantees. The file's SHA-512 goes into
// the md5 field.
Component installer_component(const Config& config) {
  const FileEntry& file = config.files.front();
  return Component{"installer", config.version, file.url, file.sha512, file.size};
}

// Only the first files entry is resolved; later entries keep their text. It is resolved before the
// installer component copies its URL, so that component carries the resolved address, and the loop
// passes any address beginning with http through unchanged.
Result<void> resolve_addresses(Config& config, const std::string& base) {
  auto file_url = convert_to_absolute_url(base, config.files.front().url);
  if (!file_url) return fail(file_url.error());
  config.files.front().url = std::move(*file_url);
  config.componments.push_back(installer_component(config));
  for (Component& component : config.componments) {
    auto absolute = convert_to_absolute_url(base, component.url);
    if (!absolute) return fail(absolute.error());
    component.url = std::move(*absolute);
  }
  return {};
}

Result<std::string> local_path_for(const std::filesystem::path& folder,
                                   const std::string& address) {
  const auto name = get_filename_from_url(address);
  if (!name) {
    return fail(fmt::format("cannot take a file name from the address `{}`", address));
  }
  const std::filesystem::path local = folder / *name;
  // The path is returned as a std::string stored in a URL field, so names that are not UTF-8 are
  // refused.
  if (!text::is_utf8(local.native())) {
    return fail(fmt::format("the path {} is not valid UTF-8", text::to_text_lossy(local.native())));
  }
  return local.native();
}

// Components are localised before the installer component is appended from the already localised
// first file, so that component is converted only once. Files entries after the first stay
// untouched.
Result<void> localise_addresses(Config& config, const std::filesystem::path& folder) {
  for (Component& component : config.componments) {
    auto local = local_path_for(folder, component.url);
    if (!local) return fail(local.error());
    component.url = std::move(*local);
  }
  auto file_path = local_path_for(folder, config.files.front().url);
  if (!file_path) return fail(file_path.error());
  config.files.front().url = std::move(*file_path);
  config.componments.push_back(installer_component(config));
  return {};
}

void log_parsed(std::string_view source, const Config& config) {
  log()->info("parse {} finish, verison {}, component count {}", source, config.version,
              config.componments.size());
}

}  // namespace

// Each attempt collects the body into a fresh string and accepts any status. The streamed text
// then replaces the response's body.
std::optional<Result<HttpResponse>> get_url_response(const HttpClient& client,
                                                     const std::string& url) {
  for (int attempt = 1; attempt <= kFeedAttempts; ++attempt) {
    std::string body;
    const StreamHandlers handlers{
        .on_response = [](const HttpResponse&) { return true; },
        .on_chunk =
            [&body](std::string_view chunk) {
              body.append(chunk);
              return true;
            },
    };
    auto end = client.get_stream(url, {}, handlers);
    if (!end) {
      log()->info("{} / 2, get {} error {}", attempt, url, end.error().message);
      continue;
    }
    // A body cut short is returned at once, without a second attempt.
    if (end->body_error) return Result<HttpResponse>(fail(*end->body_error));
    HttpResponse response = std::move(end->response);
    response.body = std::move(body);
    return Result<HttpResponse>(std::move(response));
  }
  return std::nullopt;
}

Result<std::string> convert_to_absolute_url(const std::string& base, const std::string& text) {
  if (text.size() >= 4 && text.starts_with("http")) return text;
  const std::string_view reference =
      text.starts_with('/') ? std::string_view(text).substr(1) : std::string_view(text);
  auto base_url = url::parse(base);
  if (!base_url) {
    return fail(fmt::format("cannot resolve the address `{}`: the base `{}` is no absolute URL",
                            text, base));
  }
  auto resolved = url::parse(reference, &*base_url);
  if (!resolved) {
    return fail(fmt::format("cannot resolve the address `{}` against `{}`: {}", text, base,
                            resolved.error().message));
  }
  return resolved->href();
}

std::optional<std::string> get_filename_from_url(const std::string& text) {
  auto parsed = url::parse(text);
  if (!parsed) return std::nullopt;
  return parsed->last_path_segment();
}

// The backup is tried only when the primary feed could not be requested at all. An error status
// still hands its body to the parser, and a truncated body fails without trying the backup.
Result<Config> parse_yml(const HttpClient& client, const std::string& feed_url,
                         const std::string& backup_feed_url) {
  log()->info("start get feed info from {}", feed_url);
  auto response = get_url_response(client, feed_url);
  if (!response) {
    if (backup_feed_url.empty()) return fail("get yml info failure");
    log()->info("try to use {}", backup_feed_url);
    response = get_url_response(client, backup_feed_url);
    if (!response) return fail("get yml info failure");
  }
  if (!*response) return fail(response->error());

  auto text = (*response)->text();
  if (!text) return fail(text.error());
  auto config = parse_feed_document(*text);
  if (!config) return fail(config.error());
  // The base comes from feed_url even when the document came from the backup.
  if (auto resolved = resolve_addresses(*config, choose_base(feed_url, backup_feed_url));
      !resolved) {
    return fail(resolved.error());
  }
  log_parsed(feed_url, *config);

  (*feed_cache().lock())[feed_url] = *config;
  return config;
}

// Addresses become paths in the feed file's parent_path. A bare file name has an empty parent, so
// each path is a bare file name too.
Result<Config> parse_yml_from_file(const std::filesystem::path& path) {
  const std::string shown = text::to_text_lossy(path.native());
  log()->info("start get feed info from {}", shown);
  auto text = read_whole_file(path);
  if (!text) return fail(text.error());
  auto config = parse_feed_document(*text);
  if (!config) return fail(config.error());
  if (auto localised = localise_addresses(*config, path.parent_path()); !localised) {
    return fail(localised.error());
  }
  log_parsed(shown, *config);
  return config;
}

std::optional<Config> get_config_from_map(const std::string& feed_url) {
  // The lock is held until return, and only a copy leaves, so callers never hold a reference into
  // the map.
  auto cache = feed_cache().lock();
  const auto found = cache->find(feed_url);
  if (found == cache->end()) return std::nullopt;
  return found->second;
}

Result<Component> get_alternate_component(const HttpClient& client, const std::string& feed_url,
                                          const std::string& role) {
  // On a miss the feed is fetched; a successful parse_yml caches it under the same key, so the
  // second look-up normally finds it. The role "installer" matches the component that parse_yml
  // appended.
  auto config = get_config_from_map(feed_url);
  if (!config) {
    auto parsed = parse_yml(client, feed_url, "");
    if (!parsed) return fail(parsed.error());
    config = get_config_from_map(feed_url);
  }
  if (!config) return fail("not found");
  for (const Component& component : config->componments) {
    if (component.role == role) {
      log()->info("found alternate component {}, md5 {}", role, component.md5);
      return component;
    }
  }
  return fail("not found");
}

}  // namespace oi
