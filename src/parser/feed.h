// The release feed: its records, the strict YAML mapping, fetching with retry
// and backup address, offline reading, and the process-wide feed cache.
// Every function blocks its calling thread; callers run them in tasks.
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
// component added). Errors name the key and the line.
Result<Config> parse_feed_document(const std::string& yaml_text);

Result<Config> parse_yml(const HttpClient& client, const std::string& feed_url,
                         const std::string& backup_feed_url);
Result<Config> parse_yml_from_file(const std::filesystem::path& path);

// A GET with up to two attempts; nothing when both could not be sent.
std::optional<HttpResponse> get_url_response(const HttpClient& client, const std::string& url);

Result<std::string> convert_to_absolute_url(const std::string& base, const std::string& text);
std::optional<std::string> get_filename_from_url(const std::string& text);

std::optional<Config> get_config_from_map(const std::string& feed_url);
Result<Component> get_alternate_component(const HttpClient& client, const std::string& feed_url,
                                          const std::string& role);

}  // namespace oi
