#pragma once

#include <string>

#include "common/result.h"

namespace oi {

// Digest of a file as lower-case hex, or standard Base64 with padding when
// base64 is set. Reads in 8192-byte chunks: constant memory for any size.
Result<std::string> calc_sha512(const std::string& path, bool base64);
Result<std::string> calc_md5(const std::string& path, bool base64);

}  // namespace oi
