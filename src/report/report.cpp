/*
 * Looks up where error reports go and uploads a gzip-compressed installer log there.
 * get_bug_report_config sends a GET with a form-encoded query, decodes the JSON answer and accepts
 * only version 2 with a non-empty server_url. report_error_to_server finds the log under the home
 * folder, compresses it with compress_file_to_bytes and posts it as multipart form data, tagged
 * with a fresh random UUID.
 */
#include "report/report.h"

#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>

#include "common/text.h"
#include "main/http_client.h"
#include "main/install_text.h"
#include "main/logging.h"
#include "util/paths.h"

namespace oi {

namespace {

namespace fs = std::filesystem;

constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper
constexpr int kMemLevel = 8;
constexpr int kCompressionLevel = 6;

std::shared_ptr<spdlog::logger> log() {
  return logging::get(logging::kReport);
}

// An app id X becomes X.installer; this name is used both in the query and as the log folder name.
std::string application_identifier(const std::string& app_id) {
  return app_id + ".installer";
}

Result<std::string> random_uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    return fail("failed to generate a random identifier");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout: 36 lowercase characters.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

// Reads in 64 KiB chunks until a short read; ferror tells end of file apart from a read error.
// When the file size is an exact multiple of the chunk, the last read returns 0 bytes and ends the
// loop.
Result<std::string> read_whole_file(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return fail(std::strerror(errno));
  std::string content;
  std::array<char, 65536> buffer{};
  while (true) {
    std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
    content.append(buffer.data(), n);
    if (n < buffer.size()) {
      if (std::ferror(file.get())) return fail(std::strerror(errno));
      break;
    }
  }
  return content;
}

Result<BugReportConfig> decode_bug_report_config(const std::string& body) {
  // Invalid JSON yields a discarded value instead of an exception.
  auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object())
    return fail("bug report config is not a JSON object");
  auto version = json.find("version");
  auto server_url = json.find("server_url");
  if (version == json.end() || !version->is_number_integer())
    return fail("bug report config: missing or invalid field `version`");
  if (server_url == json.end() || !server_url->is_string())
    return fail("bug report config: missing or invalid field `server_url`");
  // Checks that the value fits in 32 bits: 4294967296 and -1 are rejected, while 2 passes and is
  // read back as uint64 below.
  if (version->is_number_unsigned()
          ? version->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()
          : version->get<std::int64_t>() < 0)
    return fail("bug report config: `version` out of range");
  return BugReportConfig{static_cast<std::uint32_t>(version->get<std::uint64_t>()),
                         server_url->get<std::string>()};
}

// Adds the query with '&' if the endpoint already has one, otherwise with '?'.
std::string with_query(const std::string& endpoint, const std::string& query) {
  return endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&") + query;
}

}  // namespace

Result<std::string> get_bug_report_config(const Settings& settings, const std::string& app_id,
                                          const std::string& installer_version) {
  const auto app_identifier = application_identifier(app_id);
  log()->info("start get bug report config, {}, {}", app_identifier, installer_version);
  const auto query = form_urlencode({{"appIdentifier", app_identifier},
                                     {"versionNubmer", installer_version},
                                     {"reqType", "getconf"}});
  auto client = create_default_http_client();
  auto response = client->get(with_query(settings.bug_report_endpoint, query));
  if (!response) return fail(response.error());
  auto config = decode_bug_report_config(response->body);
  if (!config) return fail(config.error());
  if (config->version != 2 || config->server_url.empty()) {
    log()->info("Failed to get bug report config");
    return fail("Failed to get bug report config");
  }
  return config->server_url;
}

// A missing home folder, a name that is not one path component, a missing or non-UTF-8 log path,
// or a failed compression all return success without uploading anything. Only a UUID failure or a
// transport failure returns an error, and a non-2xx status is only logged.
Result<void> report_error_to_server(const Settings& settings, const std::string& server_url,
                                    const std::string& app_id, const std::string& name,
                                    const std::string& installer_version) {
  auto client = create_default_http_client();
  const auto app_identifier = application_identifier(app_id);
  const fs::path home = get_home_path();
  if (home.empty()) return {};
  // The name and identifier come from the page; they must not lead out of the log folder.
  if (!is_single_path_component(app_identifier) || !is_single_path_component(name)) return {};
  const fs::path log_path = home / "Library" / "Logs" / app_identifier / (name + " Installer.log");
  log()->info("log path is {}", text::debug_quoted(log_path.string()));

  std::error_code ec;
  // With an error_code, a failed status check counts as a missing file instead of throwing.
  if (!fs::exists(log_path, ec) || !text::is_utf8(log_path.string())) return {};
  auto compressed = compress_file_to_bytes(log_path.string());
  if (!compressed) return {};
  auto guid = random_uuid_v4();
  if (!guid) return fail(guid.error());

  // The upload1 part carries the compressed bytes under the file name "<guid>-mac.zip"; the other
  // fields are fixed or passed in.
  const std::vector<MultipartPart> parts = {
      {"app_id", app_identifier, std::nullopt},
      {"app_detail_name", name, std::nullopt},
      {"app_version", installer_version, std::nullopt},
      {"email", settings.report_email, std::nullopt},
      {"error_code", "9999", std::nullopt},
      {"os_type", "mac", std::nullopt},
      {"guid", *guid, std::nullopt},
      {"uid", "00:00:00:00:00:00", std::nullopt},
      {"upload1", std::string(compressed->begin(), compressed->end()), *guid + "-mac.zip"},
  };
  auto response = client->post_multipart(server_url, parts);
  if (!response) return fail(response.error());
  if (response->status >= 200 && response->status <= 299)
    log()->info("report data sent successfully!");
  else
    log()->info("Failed to send form data: {}", response->status);
  return {};
}

Result<std::vector<std::uint8_t>> compress_file_to_bytes(const std::string& path) {
  auto content = read_whole_file(path);
  if (!content) return fail(content.error());

  z_stream stream{};
  // The default gzip header zlib writes has no name, no comment and a zero
  // modification time.
  if (deflateInit2(&stream, kCompressionLevel, Z_DEFLATED, kGzipWindowBits, kMemLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK)
    return fail("failed to initialise gzip compression");
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 65536> chunk{};
  std::size_t consumed = 0;
  int status = Z_OK;
  do {
    if (stream.avail_in == 0 && consumed < content->size()) {
      // avail_in is a uInt, so the input goes in slices of at most 1 GiB.
      const std::size_t take = std::min<std::size_t>(content->size() - consumed, 1u << 30);
      stream.next_in = reinterpret_cast<Bytef*>(content->data() + consumed);
      stream.avail_in = static_cast<uInt>(take);
      consumed += take;
    }
    stream.next_out = chunk.data();
    stream.avail_out = static_cast<uInt>(chunk.size());
    // Z_FINISH is used once all input has been handed over. The loop runs while deflate returns
    // Z_OK, so 100 KiB of output takes two passes through the 64 KiB chunk. An empty file finishes
    // in one pass, with only the header and trailer.
    status = deflate(&stream, consumed < content->size() ? Z_NO_FLUSH : Z_FINISH);
    out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - stream.avail_out));
  } while (status == Z_OK);
  // Frees zlib's state on both the success and the failure path.
  deflateEnd(&stream);
  // Any end other than Z_STREAM_END means the stream was not completed.
  if (status != Z_STREAM_END) return fail("gzip compression failed");
  return out;
}

}  // namespace oi
