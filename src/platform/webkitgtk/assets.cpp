/*
 * Serves the page files compiled into the executable, without any toolkit types. A request path is
 * percent-decoded into a table key, then found by binary search in the path-sorted table. The
 * entry is inflated into a buffer of its recorded size, and mime_type picks the Content-Type from
 * the last extension. The request handler in gtk_shell.cpp calls the functions in that order.
 */
#include "platform/webkitgtk/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <utility>

namespace oi::shell {
namespace {

// Value of one hex digit in either case, or -1, which percent_decode treats as a malformed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only the last path segment counts and the dot is dropped: "/x.min.js" gives "js", "/font/a.b/c"
// gives an empty view.
std::string_view extension(std::string_view path) {
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

}  // namespace

Result<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two characters after the "%": in "ab%2" (size 4) i is 2 and i + 2 equals 4,
    // so it fails.
    if (i + 2 >= text.size()) {
      return fail("malformed percent escape in " + std::string(text));
    }
    int high = hex_value(text[i + 1]);
    int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return fail("malformed percent escape in " + std::string(text));
    // E.g. "%20": high 2 and low 0 give 32, a space; i then skips both digits.
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

const EmbeddedFile* find_file(std::span<const EmbeddedFile> files, std::string_view path) {
  if (path == "/") path = "/index.html";
  // Binary search, so files must be sorted by path in plain byte order, the order string_view's <
  // uses.
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

Result<std::string> decompress(const EmbeddedFile& file) {
  // The buffer has exactly the recorded size; a stream that decodes to more does not end in
  // success, and one that decodes to less fails the size check below.
  std::string out(file.size, '\0');
  std::size_t decoded_size = out.size();
  auto status = BrotliDecoderDecompress(file.brotli.size(),
                                        reinterpret_cast<const std::uint8_t*>(file.brotli.data()),
                                        &decoded_size, reinterpret_cast<std::uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != file.size) {
    return fail("cannot decompress embedded file " + std::string(file.path));
  }
  return out;
}

std::string_view mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"ttf", "font/ttf"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"txt", "text/plain; charset=utf-8"},
  }};
  // Lowercased, so "LOGO.PNG" also maps to image/png.
  std::string ext(extension(path));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [key, type] : kTypes) {
    if (key == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace oi::shell
