#include "url/encoding.h"

namespace oi::url::detail {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A UTF-8 lead byte: how long its sequence is and which second bytes it
// accepts (narrower than 80..BF where that would allow overlong forms,
// surrogates or values past U+10FFFF). Length 0 for a byte that cannot lead.
struct Lead {
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

Lead lead_of(unsigned char byte) {
  if (byte < 0x80) return {1};
  if (byte >= 0xC2 && byte <= 0xDF) return {2};
  if (byte == 0xE0) return {3, 0xA0, 0xBF};
  if (byte == 0xED) return {3, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF) return {3};
  if (byte == 0xF0) return {4, 0x90, 0xBF};
  if (byte == 0xF4) return {4, 0x80, 0x8F};
  if (byte >= 0xF1 && byte <= 0xF3) return {4};
  return {};
}

// How many bytes at the start of bytes belong to the sequence begun by the
// first one: its full length when well-formed, else the longest prefix that
// could still have become well-formed (at least 1), which one U+FFFD replaces.
std::size_t sequence_prefix(std::string_view bytes, bool& well_formed) {
  const Lead lead = lead_of(static_cast<unsigned char>(bytes[0]));
  std::size_t n = 1;
  while (n < lead.length && n < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[n]);
    const unsigned char low = n == 1 ? lead.low : 0x80;
    const unsigned char high = n == 1 ? lead.high : 0xBF;
    if (byte < low || byte > high) break;
    ++n;
  }
  well_formed = lead.length != 0 && n == lead.length;
  return n;
}

}  // namespace

bool in_encode_set(unsigned char byte, EncodeSet set) {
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
  return true;
}

void append_percent_encoded(std::string& out, unsigned char byte, EncodeSet set) {
  if (!in_encode_set(byte, set)) {
    out += static_cast<char>(byte);
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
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

std::string to_well_formed_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    bool well_formed = false;
    const std::size_t length = sequence_prefix(bytes.substr(i), well_formed);
    if (well_formed) {
      out.append(bytes.substr(i, length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += length;
  }
  return out;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_ascii_lower(c);
  return out;
}

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_ascii_lower(a[i]) != to_ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace oi::url::detail
