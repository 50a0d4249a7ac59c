/*
 * Serialises the Url record and connects it to the parser. href builds the string from the private
 * fields and takes its path part from pathname. parse and set_host both clean their input with
 * prepare_input and then run detail::Parser over a Url, which is returned or kept only once run
 * succeeds.
 */
#include "url/url.h"

#include "url/parser.h"
#include "url/scheme.h"

namespace oi::url {

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += *host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Without a host, a path starting with "//" would read back as a host:
    // "web+demo:/.//not-a-host/".
    out += "/.";
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

const std::string& Url::scheme() const {
  return scheme_;
}
const std::string& Url::username() const {
  return username_;
}
const std::string& Url::password() const {
  return password_;
}
std::string Url::host() const {
  return host_.value_or("");
}
std::optional<int> Url::port() const {
  return port_;
}

std::string Url::pathname() const {
  if (opaque_path_) return opaque_;
  std::string out;
  // Each segment gets its own leading slash: {"a", "b"} gives "/a/b", {"a", ""} gives "/a/", and
  // no segments give an empty string.
  for (const auto& segment : path_) out += "/" + segment;
  return out;
}

std::optional<std::string> Url::query() const {
  return query_;
}
std::optional<std::string> Url::fragment() const {
  return fragment_;
}

bool Url::is_special() const {
  return detail::is_special_scheme(scheme_);
}
bool Url::has_opaque_path() const {
  return opaque_path_;
}

Result<void> Url::set_host(std::string_view host) {
  if (opaque_path_) return fail("cannot set a host on \"" + href() + "\"");
  // Parse into a copy so a rejected host leaves this URL untouched.
  Url changed = *this;
  // The setter's text is not trimmed and has no base; only tabs and newlines are removed. The
  // kHost override starts the machine at the host state, so scheme, path, query and fragment of
  // the copy are not re-parsed.
  detail::Parser parser(detail::prepare_input(host, false), changed, nullptr, detail::State::kHost);
  if (auto result = parser.run(); !result) {
    return fail("cannot set host \"" + std::string(host) + "\": " + result.error().message);
  }
  *this = std::move(changed);
  return {};
}

std::optional<std::string> Url::last_path_segment() const {
  if (opaque_path_ || path_.empty() || path_.back().empty()) return std::nullopt;
  return path_.back();
}

Result<Url> parse(std::string_view input, const Url* base) {
  Url url;
  // Whole-URL parsing trims surrounding C0 controls and spaces. With a null base, a relative
  // reference fails inside run, and the partly filled url is dropped.
  detail::Parser parser(detail::prepare_input(input, true), url, base, std::nullopt);
  if (auto result = parser.run(); !result) {
    return fail("invalid URL \"" + std::string(input) + "\": " + result.error().message);
  }
  return url;
}

}  // namespace oi::url
