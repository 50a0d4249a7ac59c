// Downloads one URL into a folder: a size probe, then ranged GETs in up to
// four parts written straight to their offsets in the one target file, each
// part resuming where its connection broke. Progress goes to the caller's
// channel as (key, running byte total).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "common/result.h"
#include "main/http_client.h"
#include "runtime/channel.h"

namespace oi {

using ProgressMessage = std::pair<std::string, std::uint64_t>;

inline constexpr std::uint64_t kSinglePartLimit = 52'428'800;
inline constexpr std::uint64_t kPartSizeTarget = 31'457'280;
inline constexpr std::uint64_t kMaxParts = 4;

// Last path segment of an absolute URL, lower-cased; fails for other texts.
Result<std::string> get_file_name(const std::string& url);

// The path of the downloaded file, or "download error".
Result<std::string> download_file(const std::string& key, const std::string& url,
                                  const std::filesystem::path& dir,
                                  std::shared_ptr<const HttpClient> client, const Headers& extra,
                                  runtime::Sender<ProgressMessage> progress);

}  // namespace oi
