// Internal to the url module: the host parser and serialiser.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace oi::url::detail {

// Parses the host part of a URL and returns its serialisation: a lower-case
// ASCII domain (international names in their "xn--" form), a dotted IPv4
// address, a compressed IPv6 address in brackets, or, for schemes that are not
// special, an opaque host kept as written with controls percent-encoded.
Result<std::string> parse_host(std::string_view input, bool is_special);

}  // namespace oi::url::detail
