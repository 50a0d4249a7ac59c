// Serving the page files compiled into the executable: request paths are
// percent-decoded and looked up in the sorted table that the build generates
// (see embed_assets.cpp), the Brotli bytes are decompressed, and the MIME type
// comes from the file's extension. No window toolkit here.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/shell.h"

namespace oi::shell {

// "%20" and the like decoded; a malformed escape fails.
Result<std::string> percent_decode(std::string_view text);

// The table entry for an absolute path ("/" means "/index.html"), or nullptr.
const EmbeddedFile* find_file(std::span<const EmbeddedFile> files, std::string_view path);

// The decompressed bytes of an entry.
Result<std::string> decompress(const EmbeddedFile& file);

// "text/html; charset=utf-8" for ".html" and so on; application/octet-stream
// for unknown extensions.
std::string_view mime_type(std::string_view path);

}  // namespace oi::shell
