// URL parsing and serialisation following the WHATWG URL Standard: the
// special schemes (http, https, ws, wss, ftp, file) with relative references,
// and opaque-path URLs such as "mailto:x" or "data:...". Release feeds list addresses relative to
// the feed address, and browsers, servers and feed authors all agree on this one way of resolving
// them, so we follow it to the letter rather than RFC 3986.
//
// Plain values: a Url may be copied and used from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace oi::url {

namespace detail {
class Parser;
}

class Url {
 public:
  std::string href() const;                     // the serialised URL
  const std::string& scheme() const;            // lower case, without ":"
  const std::string& username() const;          // percent-encoded
  const std::string& password() const;          // percent-encoded
  std::string host() const;                     // serialised host without the port; empty when none
  std::optional<int> port() const;              // none when default or absent
  std::string pathname() const;                 // "/a/b", or the opaque path
  std::optional<std::string> query() const;     // without "?"
  std::optional<std::string> fragment() const;  // without "#"

  bool is_special() const;       // http, https, ws, wss, ftp or file
  bool has_opaque_path() const;  // e.g. "mailto:x": no host, no segments

  // The standard's host setter ("host state" override): takes a host with an
  // optional ":port" and keeps everything else. Fails, leaving the URL as it
  // was, when the URL cannot take a host (opaque path) or the host is invalid.
  Result<void> set_host(std::string_view host);
  // Final path segment as written (percent-escapes kept); none for an opaque
  // path, an empty path or an empty last segment ("https://h/a/").
  std::optional<std::string> last_path_segment() const;

 private:
  friend class detail::Parser;

  // The standard's URL record. The host is kept in its serialised form
  // (IPv6 in brackets): every rule that looks at a host only compares it with
  // the empty string or "localhost", so the parsed variants are not needed.
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<int> port_;
  bool opaque_path_ = false;
  std::string opaque_;             // the path when opaque_path_
  std::vector<std::string> path_;  // segments otherwise
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses input, resolved against base when given (a relative reference needs
// a base). Fails with a readable message for input that is no valid URL.
Result<Url> parse(std::string_view input, const Url* base = nullptr);

}  // namespace oi::url
