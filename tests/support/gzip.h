// Reading back gzip data that the installer uploads.
#pragma once

#include <string>

namespace oi::testing {

// The content of one complete gzip member; a marker text in angle brackets
// when data is not exactly that, so a failure never equals real content.
std::string gunzip(const std::string& data);

}  // namespace oi::testing
