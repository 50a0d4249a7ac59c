#include "main/feed_location.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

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

// Length of the well-formed UTF-8 sequence at the start of text, 0 if none.
std::size_t utf8_sequence_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = byte(i);
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

// bytes as text: nothing when strict and bytes are not UTF-8, else with each
// invalid byte replaced by U+FFFD.
std::optional<std::string> as_text(std::string_view bytes, bool strict) {
  std::string text;
  while (!bytes.empty()) {
    const std::size_t n = utf8_sequence_length(bytes);
    if (n == 0) {
      if (strict) return std::nullopt;
      text += "\xEF\xBF\xBD";
      bytes.remove_prefix(1);
    } else {
      text.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  return text;
}

// Decodes the UTF-8 code point of a well-formed sequence.
char32_t code_point(std::string_view sequence) {
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(sequence[i] & 0xFF); };
  switch (sequence.size()) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

std::optional<std::string> local_feed_file() {
  const auto bundle_dir = get_app_bundle_dir();
  if (!bundle_dir) return std::nullopt;
  const std::filesystem::path path = *bundle_dir / kLocalFeed;
  std::error_code error;
  const bool exists = std::filesystem::exists(path, error);
  log()->info("check local yml path: {}, exist {}", *as_text(path.native(), false), exists);
  if (!exists) return std::nullopt;
  // Application paths are text on the systems we ship for; one that is not
  // cannot be handed on as an address.
  return as_text(path.native(), true);
}

}  // namespace

std::string format_argument_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    std::string_view rest = items[i];
    while (!rest.empty()) {
      std::size_t n = utf8_sequence_length(rest);
      if (n == 0) {  // not text: shown as the replacement character
        out += "\xEF\xBF\xBD";
        rest.remove_prefix(1);
        continue;
      }
      const std::string_view sequence = rest.substr(0, n);
      rest.remove_prefix(n);
      const char32_t c = code_point(sequence);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\0':
          out += "\\0";
          break;
        default:
          if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
          } else {
            out.append(sequence);
          }
      }
    }
    out += '"';
  }
  out += "]";
  return out;
}

std::vector<std::string> process_arguments() {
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
  if (const char* value = std::getenv("FEED_URL")) {
    if (auto text = as_text(value, true)) {
      log()->info("get feed url from env: {}", *text);
      candidate = std::move(*text);
    }
  }

  log()->info("args: {}", format_argument_list(args));
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != kFeedUrlSwitch) continue;
    if (i + 1 < args.size()) candidate = *as_text(args[i + 1], false);
    break;
  }

  if (candidate.empty()) {
    auto local = local_feed_file();
    if (!local) return std::nullopt;
    candidate = std::move(*local);
  }

  if (candidate.ends_with('/')) candidate += kFeedFileName;
  return candidate;
}

}  // namespace oi
