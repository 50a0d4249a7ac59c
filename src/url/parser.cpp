#include "url/parser.h"

#include <utility>

#include "common/text.h"
#include "url/encoding.h"
#include "url/host.h"
#include "url/scheme.h"

namespace oi::url::detail {

namespace {

// "C:" or "C|": file URLs keep a Windows drive as the first path segment, and
// ".." never climbs above it.
bool is_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view text) {
  return is_windows_drive_letter(text) && text[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view text) {
  if (text.size() < 2 || !is_windows_drive_letter(text.substr(0, 2))) return false;
  if (text.size() == 2) return true;
  const char third = text[2];
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

// "." and ".." may also be written with "%2e", which servers would decode
// and then treat as dot segments: resolve them the same way.
bool is_single_dot_segment(std::string_view segment) {
  return segment == "." || equals_ascii_case_insensitive(segment, "%2e");
}

bool is_double_dot_segment(std::string_view segment) {
  return segment == ".." || equals_ascii_case_insensitive(segment, ".%2e") ||
         equals_ascii_case_insensitive(segment, "%2e.") ||
         equals_ascii_case_insensitive(segment, "%2e%2e");
}

bool is_c0_control_or_space(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

}  // namespace

std::string prepare_input(std::string_view input, bool trim) {
  if (trim) {
    while (!input.empty() && is_c0_control_or_space(input.front())) input.remove_prefix(1);
    while (!input.empty() && is_c0_control_or_space(input.back())) input.remove_suffix(1);
  }
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return oi::text::to_text_lossy_by_subpart(out);
}

Parser::Parser(std::string input, Url& url, const Url* base, std::optional<State> state_override)
    : input_(std::move(input)),
      url_(url),
      base_(base),
      state_override_(state_override),
      state_(state_override.value_or(State::kSchemeStart)) {}

Result<void> Parser::run() {
  // Every state sees each position once, the end of input included (as
  // kEof); a state may step the pointer back to have the next state look at
  // the same character again.
  while (true) {
    switch (step()) {
      case Step::kFailure:
        return fail(error_);
      case Step::kReturn:
        return {};
      case Step::kContinue:
        break;
    }
    if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) return {};
    ++pointer_;
  }
}

Parser::Step Parser::step() {
  switch (state_) {
    case State::kSchemeStart:
      return scheme_start_state();
    case State::kScheme:
      return scheme_state();
    case State::kNoScheme:
      return no_scheme_state();
    case State::kSpecialRelativeOrAuthority:
      return special_relative_or_authority_state();
    case State::kPathOrAuthority:
      return path_or_authority_state();
    case State::kRelative:
      return relative_state();
    case State::kRelativeSlash:
      return relative_slash_state();
    case State::kSpecialAuthoritySlashes:
      return special_authority_slashes_state();
    case State::kSpecialAuthorityIgnoreSlashes:
      return special_authority_ignore_slashes_state();
    case State::kAuthority:
      return authority_state();
    case State::kHost:
      return host_state();
    case State::kPort:
      return port_state();
    case State::kFile:
      return file_state();
    case State::kFileSlash:
      return file_slash_state();
    case State::kFileHost:
      return file_host_state();
    case State::kPathStart:
      return path_start_state();
    case State::kPath:
      return path_state();
    case State::kOpaquePath:
      return opaque_path_state();
    case State::kQuery:
      return query_state();
    case State::kFragment:
      return fragment_state();
  }
  return failure("internal error: unknown parser state");
}

int Parser::c() const {
  if (pointer_ < 0 || pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) return kEof;
  return static_cast<unsigned char>(input_[static_cast<std::size_t>(pointer_)]);
}

std::string_view Parser::remaining() const {
  const auto next = static_cast<std::size_t>(pointer_ + 1);
  if (next >= input_.size()) return {};
  return std::string_view(input_).substr(next);
}

bool Parser::is_special() const {
  return is_special_scheme(url_.scheme_);
}

bool Parser::is_end_of_authority() const {
  const int ch = c();
  return ch == kEof || ch == '/' || ch == '?' || ch == '#' || (is_special() && ch == '\\');
}

// Removes the last segment, except a lone drive letter of a file URL.
void Parser::shorten_path() {
  auto& path = url_.path_;
  if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
    return;
  }
  if (!path.empty()) path.pop_back();
}

Parser::Step Parser::failure(std::string reason) {
  error_ = std::move(reason);
  return Step::kFailure;
}

// ------------------------------------------------------------- scheme ----

Parser::Step Parser::scheme_start_state() {
  if (is_ascii_alpha(c())) {
    buffer_ += to_ascii_lower(static_cast<char>(c()));
    state_ = State::kScheme;
  } else if (!state_override_) {
    state_ = State::kNoScheme;
    --pointer_;
  } else {
    return failure("invalid scheme");
  }
  return Step::kContinue;
}

Parser::Step Parser::scheme_state() {
  const int ch = c();
  if (is_ascii_alpha(ch) || is_ascii_digit(ch) || ch == '+' || ch == '-' || ch == '.') {
    buffer_ += to_ascii_lower(static_cast<char>(ch));
    return Step::kContinue;
  }
  if (ch == ':') {
    // (The scheme setter's override rules are left out: nothing here changes
    // the scheme of an existing URL.)
    url_.scheme_ = std::exchange(buffer_, {});
    if (url_.scheme_ == "file") {
      state_ = State::kFile;
    } else if (is_special() && base_ && base_->scheme_ == url_.scheme_) {
      // "http:foo" against an http base is a relative reference.
      state_ = State::kSpecialRelativeOrAuthority;
    } else if (is_special()) {
      state_ = State::kSpecialAuthoritySlashes;
    } else if (remaining().starts_with('/')) {
      state_ = State::kPathOrAuthority;
      ++pointer_;
    } else {
      url_.opaque_path_ = true;
      url_.opaque_.clear();
      state_ = State::kOpaquePath;
    }
    return Step::kContinue;
  }
  if (!state_override_) {
    // What looked like a scheme was the start of a relative reference
    // ("a.b/c"): read the input again from the beginning.
    buffer_.clear();
    state_ = State::kNoScheme;
    pointer_ = -1;
    return Step::kContinue;
  }
  return failure("invalid scheme");
}

Parser::Step Parser::no_scheme_state() {
  if (!base_ || (base_->opaque_path_ && c() != '#')) {
    return failure("relative URL without a base");
  }
  if (base_->opaque_path_) {
    // Only a fragment can be added to a URL such as "mailto:x".
    url_.scheme_ = base_->scheme_;
    url_.opaque_path_ = true;
    url_.opaque_ = base_->opaque_;
    url_.query_ = base_->query_;
    url_.fragment_ = "";
    state_ = State::kFragment;
    return Step::kContinue;
  }
  state_ = base_->scheme_ == "file" ? State::kFile : State::kRelative;
  --pointer_;
  return Step::kContinue;
}

Parser::Step Parser::special_relative_or_authority_state() {
  if (c() == '/' && remaining().starts_with('/')) {
    state_ = State::kSpecialAuthorityIgnoreSlashes;
    ++pointer_;
  } else {
    state_ = State::kRelative;
    --pointer_;
  }
  return Step::kContinue;
}

Parser::Step Parser::path_or_authority_state() {
  if (c() == '/') {
    state_ = State::kAuthority;
  } else {
    state_ = State::kPath;
    --pointer_;
  }
  return Step::kContinue;
}

// ----------------------------------------------------------- relative ----

// A reference without a scheme: everything it does not say comes from base.
Parser::Step Parser::relative_state() {
  url_.scheme_ = base_->scheme_;
  const int ch = c();
  if (ch == '/' || (is_special() && ch == '\\')) {
    state_ = State::kRelativeSlash;
    return Step::kContinue;
  }
  url_.username_ = base_->username_;
  url_.password_ = base_->password_;
  url_.host_ = base_->host_;
  url_.port_ = base_->port_;
  url_.path_ = base_->path_;
  url_.query_ = base_->query_;
  if (ch == '?') {
    url_.query_ = "";
    state_ = State::kQuery;
  } else if (ch == '#') {
    url_.fragment_ = "";
    state_ = State::kFragment;
  } else if (ch != kEof) {
    // A path-relative reference replaces the base's last segment.
    url_.query_.reset();
    shorten_path();
    state_ = State::kPath;
    --pointer_;
  }
  // At the end (an empty reference) the URL is the base without fragment.
  return Step::kContinue;
}

Parser::Step Parser::relative_slash_state() {
  const int ch = c();
  if (is_special() && (ch == '/' || ch == '\\')) {
    state_ = State::kSpecialAuthorityIgnoreSlashes;  // "//host/...": a new authority
  } else if (ch == '/') {
    state_ = State::kAuthority;
  } else {
    // "/path": same authority, new path.
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
    state_ = State::kPath;
    --pointer_;
  }
  return Step::kContinue;
}

// ---------------------------------------------------------- authority ----

Parser::Step Parser::special_authority_slashes_state() {
  state_ = State::kSpecialAuthorityIgnoreSlashes;
  if (c() == '/' && remaining().starts_with('/')) {
    ++pointer_;
  } else {
    --pointer_;  // "http:host" is forgiven: the slashes are optional
  }
  return Step::kContinue;
}

Parser::Step Parser::special_authority_ignore_slashes_state() {
  // Any number of slashes or backslashes may precede the authority.
  if (c() != '/' && c() != '\\') {
    state_ = State::kAuthority;
    --pointer_;
  }
  return Step::kContinue;
}

// Collects "user:password@" when there is one; the last "@" wins, so earlier
// ones are part of the credentials. Then rewinds for the host state.
Parser::Step Parser::authority_state() {
  if (c() == '@') {
    if (at_sign_seen_) buffer_.insert(0, "%40");
    at_sign_seen_ = true;
    for (char byte : buffer_) {
      if (byte == ':' && !password_token_seen_) {
        password_token_seen_ = true;
        continue;
      }
      auto& target = password_token_seen_ ? url_.password_ : url_.username_;
      append_percent_encoded(target, static_cast<unsigned char>(byte), EncodeSet::kUserinfo);
    }
    buffer_.clear();
  } else if (is_end_of_authority()) {
    if (at_sign_seen_ && buffer_.empty()) return failure("credentials without a host");
    pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
    buffer_.clear();
    state_ = State::kHost;
  } else {
    buffer_ += static_cast<char>(c());
  }
  return Step::kContinue;
}

Parser::Step Parser::host_state() {
  if (state_override_ && url_.scheme_ == "file") {
    --pointer_;
    state_ = State::kFileHost;
    return Step::kContinue;
  }
  if (c() == ':' && !inside_brackets_) {
    if (buffer_.empty()) return failure("missing host");
    auto host = parse_host(buffer_, is_special());
    if (!host) return failure(host.error().message);
    url_.host_ = std::move(*host);
    buffer_.clear();
    state_ = State::kPort;
    return Step::kContinue;
  }
  if (is_end_of_authority()) {
    --pointer_;
    if (is_special() && buffer_.empty()) return failure("missing host");
    if (state_override_ && buffer_.empty() &&
        (!url_.username_.empty() || !url_.password_.empty() || url_.port_)) {
      return failure("a URL with credentials or a port needs a host");
    }
    auto host = parse_host(buffer_, is_special());
    if (!host) return failure(host.error().message);
    url_.host_ = std::move(*host);
    buffer_.clear();
    state_ = State::kPathStart;
    return state_override_ ? Step::kReturn : Step::kContinue;
  }
  // A ":" inside "[...]" belongs to an IPv6 address, not to the port.
  if (c() == '[') inside_brackets_ = true;
  if (c() == ']') inside_brackets_ = false;
  buffer_ += static_cast<char>(c());
  return Step::kContinue;
}

Parser::Step Parser::port_state() {
  if (is_ascii_digit(c())) {
    buffer_ += static_cast<char>(c());
    return Step::kContinue;
  }
  if (is_end_of_authority() || state_override_) {
    if (!buffer_.empty()) {
      long port = 0;
      for (char digit : buffer_) {
        port = port * 10 + (digit - '0');
        if (port > 65535) return failure("port out of range");
      }
      // The scheme's default port is never kept: "https://h:443/" is "https://h/".
      const auto default_port = default_port_of(url_.scheme_);
      url_.port_ = default_port == port ? std::nullopt : std::optional<int>(static_cast<int>(port));
      buffer_.clear();
    }
    if (state_override_) return Step::kReturn;
    state_ = State::kPathStart;
    --pointer_;
    return Step::kContinue;
  }
  return failure("invalid port");
}

// --------------------------------------------------------------- file ----

Parser::Step Parser::file_state() {
  url_.scheme_ = "file";
  url_.host_ = "";
  const int ch = c();
  if (ch == '/' || ch == '\\') {
    state_ = State::kFileSlash;
    return Step::kContinue;
  }
  if (base_ && base_->scheme_ == "file") {
    url_.host_ = base_->host_;
    url_.path_ = base_->path_;
    url_.query_ = base_->query_;
    if (ch == '?') {
      url_.query_ = "";
      state_ = State::kQuery;
    } else if (ch == '#') {
      url_.fragment_ = "";
      state_ = State::kFragment;
    } else if (ch != kEof) {
      url_.query_.reset();
      // A reference that starts with a drive letter replaces the whole path.
      if (!starts_with_windows_drive_letter(
              std::string_view(input_).substr(static_cast<std::size_t>(pointer_)))) {
        shorten_path();
      } else {
        url_.path_.clear();
      }
      state_ = State::kPath;
      --pointer_;
    }
    return Step::kContinue;
  }
  state_ = State::kPath;
  --pointer_;
  return Step::kContinue;
}

Parser::Step Parser::file_slash_state() {
  const int ch = c();
  if (ch == '/' || ch == '\\') {
    state_ = State::kFileHost;
    return Step::kContinue;
  }
  if (base_ && base_->scheme_ == "file") {
    url_.host_ = base_->host_;
    // "/path" against "file:///C:/x" stays on drive C:.
    if (!starts_with_windows_drive_letter(
            std::string_view(input_).substr(static_cast<std::size_t>(pointer_))) &&
        !base_->path_.empty() && is_normalized_windows_drive_letter(base_->path_[0])) {
      url_.path_.push_back(base_->path_[0]);
    }
  }
  state_ = State::kPath;
  --pointer_;
  return Step::kContinue;
}

Parser::Step Parser::file_host_state() {
  const int ch = c();
  if (ch == kEof || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
    --pointer_;
    if (!state_override_ && is_windows_drive_letter(buffer_)) {
      // "file://C:/x": the drive is no host; the path state takes the buffer
      // as its first segment.
      state_ = State::kPath;
    } else if (buffer_.empty()) {
      url_.host_ = "";
      if (state_override_) return Step::kReturn;
      state_ = State::kPathStart;
    } else {
      auto host = parse_host(buffer_, true);
      if (!host) return failure(host.error().message);
      url_.host_ = *host == "localhost" ? "" : std::move(*host);
      if (state_override_) return Step::kReturn;
      buffer_.clear();
      state_ = State::kPathStart;
    }
    return Step::kContinue;
  }
  buffer_ += static_cast<char>(ch);
  return Step::kContinue;
}

// --------------------------------------------------------------- path ----

Parser::Step Parser::path_start_state() {
  const int ch = c();
  if (is_special()) {
    state_ = State::kPath;
    if (ch != '/' && ch != '\\') --pointer_;
  } else if (!state_override_ && ch == '?') {
    url_.query_ = "";
    state_ = State::kQuery;
  } else if (!state_override_ && ch == '#') {
    url_.fragment_ = "";
    state_ = State::kFragment;
  } else if (ch != kEof) {
    state_ = State::kPath;
    if (ch != '/') --pointer_;
  } else if (state_override_ && !url_.host_) {
    url_.path_.emplace_back();
  }
  return Step::kContinue;
}

// Collects one segment at a time; "." and ".." are resolved as they end.
Parser::Step Parser::path_state() {
  const int ch = c();
  const bool slash = ch == '/' || (is_special() && ch == '\\');
  if (ch == kEof || slash || (!state_override_ && (ch == '?' || ch == '#'))) {
    if (is_double_dot_segment(buffer_)) {
      shorten_path();
      // "a/.." keeps a trailing slash: the result is a directory.
      if (!slash) url_.path_.emplace_back();
    } else if (is_single_dot_segment(buffer_) && !slash) {
      url_.path_.emplace_back();
    } else if (!is_single_dot_segment(buffer_)) {
      if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) {
        buffer_[1] = ':';  // "C|" is written "C:"
      }
      url_.path_.push_back(buffer_);
    }
    buffer_.clear();
    if (ch == '?') {
      url_.query_ = "";
      state_ = State::kQuery;
    } else if (ch == '#') {
      url_.fragment_ = "";
      state_ = State::kFragment;
    }
    return Step::kContinue;
  }
  append_percent_encoded(buffer_, static_cast<unsigned char>(ch), EncodeSet::kPath);
  return Step::kContinue;
}

// The path of "mailto:x" or "data:...": one string, no segments, no dots.
Parser::Step Parser::opaque_path_state() {
  const int ch = c();
  if (ch == '?') {
    url_.query_ = "";
    state_ = State::kQuery;
  } else if (ch == '#') {
    url_.fragment_ = "";
    state_ = State::kFragment;
  } else if (ch == ' ' && (remaining().starts_with('?') || remaining().starts_with('#'))) {
    // Escaped here so the path cannot end in a bare space once the query or
    // fragment is gone, which would not survive serialising and parsing.
    url_.opaque_ += "%20";
  } else if (ch != kEof) {
    append_percent_encoded(url_.opaque_, static_cast<unsigned char>(ch), EncodeSet::kC0Control);
  }
  return Step::kContinue;
}

// ------------------------------------------------------ query, fragment ----

Parser::Step Parser::query_state() {
  const int ch = c();
  if ((!state_override_ && ch == '#') || ch == kEof) {
    // Special schemes also escape "'", which servers of those schemes were
    // known to mishandle.
    const EncodeSet set = is_special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery;
    *url_.query_ += percent_encode(buffer_, set);
    buffer_.clear();
    if (ch == '#') {
      url_.fragment_ = "";
      state_ = State::kFragment;
    }
  } else {
    buffer_ += static_cast<char>(ch);
  }
  return Step::kContinue;
}

Parser::Step Parser::fragment_state() {
  if (c() != kEof) {
    append_percent_encoded(*url_.fragment_, static_cast<unsigned char>(c()), EncodeSet::kFragment);
  }
  return Step::kContinue;
}

}  // namespace oi::url::detail
