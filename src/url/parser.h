// Internal to the url module: the standard's basic URL parser, a state
// machine that walks the input one character at a time. Each state has its own
// member function named after it; the names match the standard's so the two
// can be read side by side.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "url/url.h"

namespace oi::url::detail {

enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// Removes what the standard strips before parsing: leading and trailing C0
// controls and spaces (only when parsing a whole URL, not for a setter), and
// every tab and newline; ill-formed UTF-8 becomes U+FFFD.
std::string prepare_input(std::string_view input, bool trim);

class Parser {
 public:
  // Parses input into url. Without a state override url starts empty and is
  // filled; with one (the setters), url is an existing URL and only the part
  // the override names is replaced. On failure url may be half-written.
  Parser(std::string input, Url& url, const Url* base, std::optional<State> state_override);

  Result<void> run();

 private:
  // What one step of the machine tells the main loop.
  enum class Step { kContinue, kReturn, kFailure };
  static constexpr int kEof = -1;

  Step step();
  Step scheme_start_state();
  Step scheme_state();
  Step no_scheme_state();
  Step special_relative_or_authority_state();
  Step path_or_authority_state();
  Step relative_state();
  Step relative_slash_state();
  Step special_authority_slashes_state();
  Step special_authority_ignore_slashes_state();
  Step authority_state();
  Step host_state();
  Step port_state();
  Step file_state();
  Step file_slash_state();
  Step file_host_state();
  Step path_start_state();
  Step path_state();
  Step opaque_path_state();
  Step query_state();
  Step fragment_state();

  int c() const;                       // the current byte, or kEof
  std::string_view remaining() const;  // everything after the current byte
  bool is_special() const;
  bool is_end_of_authority() const;  // c ends an authority, host or port
  void shorten_path();
  Step failure(std::string reason);

  std::string input_;
  Url& url_;
  const Url* base_;
  std::optional<State> state_override_;
  State state_;
  std::ptrdiff_t pointer_ = 0;  // may step back to -1 to start over
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  std::string error_;
};

}  // namespace oi::url::detail
