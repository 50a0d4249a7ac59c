// URL parsing and serialisation following the WHATWG URL Standard for the
// special schemes (http, https, ws, wss, ftp, file) and opaque-path URLs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace oi::url {

class Url {
 public:
  std::string href() const;           // the serialised URL
  const std::string& scheme() const;  // without ":"
  std::string host() const;           // serialised host, empty when none
  std::optional<int> port() const;    // none when default or absent
  std::string pathname() const;
  std::optional<std::string> query() const;     // without "?"
  std::optional<std::string> fragment() const;  // without "#"

  // The host setter of the standard; fails when the URL cannot take the host.
  Result<void> set_host(std::string_view host);
  // Final path segment; none for an opaque path or an empty last segment.
  std::optional<std::string> last_path_segment() const;

  // Record of the standard's URL; filled by parse().
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;  // serialised host
  std::optional<int> port_;
  bool opaque_path_ = false;
  std::string opaque_;               // the path when opaque
  std::vector<std::string> path_;    // segments otherwise
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses input, resolved against base when given. Fails for invalid URLs.
Result<Url> parse(std::string_view input, const Url* base = nullptr);

}  // namespace oi::url
