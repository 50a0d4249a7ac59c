/*
 * Implements percent-encode sets and byte-by-byte percent encoding and decoding, plus ASCII-only
 * lower-casing and comparison. in_encode_set builds the larger sets by recursing into smaller
 * ones. append_percent_encoded escapes one byte using that test, and percent_encode applies it to
 * each byte of a string. percent_decode works on its own through the local hex_value helper.
 */
#include "url/encoding.h"

namespace oi::url::detail {

namespace {

// Returns -1 for any non-hex character, so one call both checks a digit and gives its value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool in_encode_set(unsigned char byte, EncodeSet set) {
  // Bytes 0x7F and above count as controls here, so every byte of a multi-byte UTF-8 sequence is
  // escaped in every set.
  const bool c0_control = byte < 0x20 || byte > 0x7E;
  switch (set) {
    case EncodeSet::kC0Control:
      return c0_control;
    case EncodeSet::kFragment:
      return c0_control || byte == ' ' || byte == '"' || byte == '<' || byte == '>' || byte == '`';
    case EncodeSet::kQuery:
      return c0_control || byte == ' ' || byte == '"' || byte == '#' || byte == '<' || byte == '>';
    case EncodeSet::kSpecialQuery:
      return in_encode_set(byte, EncodeSet::kQuery) || byte == '\'';
    case EncodeSet::kPath:
      return in_encode_set(byte, EncodeSet::kQuery) || byte == '?' || byte == '`' || byte == '{' ||
             byte == '}';
    case EncodeSet::kUserinfo:
      return in_encode_set(byte, EncodeSet::kPath) || byte == '/' || byte == ':' || byte == ';' ||
             byte == '=' || byte == '@' || (byte >= '[' && byte <= '^') || byte == '|';
  }
  // Reached only for a value outside the enumerators; the byte is then encoded.
  return true;
}

void append_percent_encoded(std::string& out, unsigned char byte, EncodeSet set) {
  if (!in_encode_set(byte, set)) {
    out += static_cast<char>(byte);
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  // Example: byte 0xE9 has high nibble 14, giving 'E', and low nibble 9, giving "%E9".
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

std::string percent_encode(std::string_view bytes, EncodeSet set) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) append_percent_encoded(out, static_cast<unsigned char>(c), set);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must exist and be hex: "a%41" gives "aA", while a trailing "%4" or "%zz" is
    // copied unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_ascii_lower(c);
  return out;
}

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
  // Only A-Z are folded, so non-ASCII bytes must match exactly.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_ascii_lower(a[i]) != to_ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace oi::url::detail
