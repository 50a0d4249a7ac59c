// Internal to the url module: character classes and percent-encoding shared
// by the parser and the host parser.
//
// The parser works on UTF-8 bytes instead of code points. That is safe because
// every decision it makes looks at ASCII characters only, and every byte of a
// multi-byte sequence is >= 0x80, which all percent-encode sets contain: so
// encoding byte by byte gives exactly the standard's "UTF-8 percent-encode".
#pragma once

#include <string>
#include <string_view>

namespace oi::url::detail {

// The standard's percent-encode sets, each a superset of the one before it
// (special-query adds to query; userinfo adds to path).
enum class EncodeSet {
  kC0Control,     // C0 controls and everything above "~"
  kFragment,      // + space " < > `
  kQuery,         // C0 + space " # < >
  kSpecialQuery,  // query + '
  kPath,          // query + ? ` { }
  kUserinfo,      // path + / : ; = @ [ \ ] ^ |
};

bool in_encode_set(unsigned char byte, EncodeSet set);
// Appends byte to out, as "%XX" (upper-case hex) when it is in set.
void append_percent_encoded(std::string& out, unsigned char byte, EncodeSet set);
std::string percent_encode(std::string_view bytes, EncodeSet set);
// "%XX" becomes the byte; a "%" not followed by two hex digits stays as is.
std::string percent_decode(std::string_view text);

inline bool is_ascii_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_ascii_digit(int c) {
  return c >= '0' && c <= '9';
}
inline bool is_ascii_hex_digit(int c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline char to_ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lowercase(std::string_view text);
bool equals_ascii_case_insensitive(std::string_view a, std::string_view b);

}  // namespace oi::url::detail
