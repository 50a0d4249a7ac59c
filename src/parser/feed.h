// The release feed: its records, the strict YAML mapping, fetching with retry
// and backup address, offline reading, and the process-wide feed cache.
// Every function blocks its calling thread; callers run them in tasks. The
// cache may be used from several threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "main/http_client.h"

namespace oi {

struct FileEntry {
  std::string url;
  std::string sha512;
  std::uint64_t size = 0;
};

struct Component {
  std::string role;
  std::string version;
  std::string url;
  std::string md5;  // MD5 hex (32 chars), SHA-512 Base64, or empty
  std::uint64_t size = 0;
};

struct Config {
  std::string version;
  std::vector<FileEntry> files;
  std::vector<Component> componments;  // ends with the "installer" component once parsed
};

// Maps a feed document onto Config (no addresses resolved, no installer
// component added). Strict: a missing or repeated key, a wrong scalar type
// (by YAML's core schema: a quoted 5 is text), null for a text field, a root
// that is no mapping and an empty `files` list are errors naming the key and
// the line. Unknown keys are ignored whatever they hold.
Result<Config> parse_feed_document(const std::string& yaml_text);

// Fetches the feed (retry, then the backup when given), maps it, makes every
// address absolute against the feed URL, appends the installer component and
// stores a copy in the feed cache under feed_url. Fails with
// "get yml info failure" when no request could be sent, else with the body's
// decoding error or the document's error.
Result<Config> parse_yml(const HttpClient& client, const std::string& feed_url,
                         const std::string& backup_feed_url);

// Reads a feed from a local file (offline mode): every address is replaced by
// the path of its last path segment beside the feed file. Leaves the cache alone.
Result<Config> parse_yml_from_file(const std::filesystem::path& path);

// A GET with up to two immediate attempts. Nothing when neither could be sent;
// otherwise the response whatever its status, or the error that cut its body short.
std::optional<Result<HttpResponse>> get_url_response(const HttpClient& client,
                                                     const std::string& url);

// text unchanged when its first four bytes are "http"; otherwise, with one
// leading "/" dropped, resolved against base by the URL standard.
Result<std::string> convert_to_absolute_url(const std::string& base, const std::string& text);

// The last path segment of an absolute URL, as written; nothing for a relative
// address or a path ending in "/".
std::optional<std::string> get_filename_from_url(const std::string& text);

// A copy of the cached feed parsed from exactly this URL.
std::optional<Config> get_config_from_map(const std::string& feed_url);

// The first component with this role in the feed at feed_url, from the cache
// or fetched (without backup) and cached. Fails with "not found" when the feed
// has no such role.
Result<Component> get_alternate_component(const HttpClient& client, const std::string& feed_url,
                                          const std::string& role);

}  // namespace oi
