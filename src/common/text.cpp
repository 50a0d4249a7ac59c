/*
 * Validates and converts UTF-8 bytes. lead_of classifies a lead byte and gives the allowed range
 * of its second byte. sequence_prefix checks the continuation bytes against that range, and
 * utf8_sequence_length, is_utf8, both lossy converters and debug_quoted all step through their
 * input with it. debug_quoted also decodes each well-formed sequence with code_point, so
 * append_debug_char can choose how to write it. percent_encode works on raw bytes only and never
 * consults the UTF-8 helpers.
 */
#include "common/text.h"

#include <cstdint>

namespace oi::text {
namespace {

// What a lead byte begins: the length of its sequence and the range its second
// byte must lie in (narrower than 80..BF where the wider range would allow
// overlong forms, surrogates or values past U+10FFFF). Length 0 for a byte
// that cannot lead.
struct Lead {
  std::size_t length = 0;
  // A length of 0 marks a byte that cannot lead; low and high default to the full continuation
  // range 80..BF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

// C0, C1 and F5..FF get length 0 because they could only start overlong forms or values past
// U+10FFFF, and so do the continuation bytes 80..BF. For example, E0 needs A0..BF next, since E0
// 80..9F would encode a value below U+0800.
Lead lead_of(unsigned char byte) {
  if (byte < 0x80) return {1};
  if (byte >= 0xC2 && byte <= 0xDF) return {2};
  if (byte == 0xE0) return {3, 0xA0, 0xBF};
  // ED A0..BF would encode the surrogates U+D800..U+DFFF.
  if (byte == 0xED) return {3, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF) return {3};
  if (byte == 0xF0) return {4, 0x90, 0xBF};
  // F4 90 and above would encode values past U+10FFFF.
  if (byte == 0xF4) return {4, 0x80, 0x8F};
  if (byte >= 0xF1 && byte <= 0xF3) return {4};
  return {};
}

// How many bytes at the start of bytes (not empty) the sequence begun by the
// first one takes: its full length when well-formed, else the longest prefix
// that could still have become well-formed (at least 1).
std::size_t sequence_prefix(std::string_view bytes, bool& well_formed) {
  const Lead lead = lead_of(static_cast<unsigned char>(bytes[0]));
  std::size_t n = 1;
  // Only the second byte uses the narrowed range, and later bytes must be 80..BF. The loop stops
  // at the first byte that does not fit or at the end of input, so E2 82 41 returns 2 with
  // well_formed false.
  while (n < lead.length && n < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[n]);
    if (byte < (n == 1 ? lead.low : 0x80) || byte > (n == 1 ? lead.high : 0xBF)) break;
    ++n;
  }
  // A byte that cannot lead keeps n at 1 and is never well formed, so callers always advance.
  well_formed = lead.length != 0 && n == lead.length;
  return n;
}

// The code point of a well-formed sequence.
char32_t code_point(std::string_view sequence) {
  // Masking with 0xFF stops a signed char from sign-extending into the high bits.
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(sequence[i] & 0xFF); };
  switch (sequence.size()) {
    case 1:
      return b(0);
    case 2:
      // For example, C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Callers pass only sequences that utf8_sequence_length accepted, so the default case means
    // four bytes.
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

constexpr char kHex[] = "0123456789abcdef";

void append_debug_char(std::string& out, char32_t c, std::string_view sequence) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\0':
      out += "\\0";
      return;
    default:
      break;
  }
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
    out += "\\u{";
    if (c >= 0x10) out += kHex[c >> 4];
    out += kHex[c & 0x0F];
    out += '}';
  } else {
    out.append(sequence);
  }
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes) {
  // An empty input returns 0 before sequence_prefix could read bytes[0].
  if (bytes.empty()) return 0;
  bool well_formed = false;
  const std::size_t n = sequence_prefix(bytes, well_formed);
  return well_formed ? n : 0;
}

bool is_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t n = utf8_sequence_length(bytes);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string to_text_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t n = utf8_sequence_length(bytes);
    // Each unusable byte is replaced on its own, so E2 82 41 becomes two U+FFFD followed by A.
    if (n == 0) {
      out += kReplacement;
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  return out;
}

std::string to_text_lossy_by_subpart(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    bool well_formed = false;
    const std::size_t n = sequence_prefix(bytes, well_formed);
    if (well_formed) {
      out.append(bytes.substr(0, n));
    } else {
      out += kReplacement;
    }
    // sequence_prefix returns at least 1, so the loop always advances; E2 82 41 gives one U+FFFD
    // for E2 82, then A.
    bytes.remove_prefix(n);
  }
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const std::size_t n = utf8_sequence_length(text);
    // Invalid bytes become U+FFFD one byte at a time, as in to_text_lossy.
    if (n == 0) {
      out += kReplacement;
      text.remove_prefix(1);
      continue;
    }
    const std::string_view sequence = text.substr(0, n);
    text.remove_prefix(n);
    append_debug_char(out, code_point(sequence), sequence);
  }
  out += '"';
  return out;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quoted(items[i]);
  }
  out += ']';
  return out;
}

std::string percent_encode(std::string_view bytes, std::string_view keep) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    const bool alnum = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                       (byte >= '0' && byte <= '9');
    // Bytes above 7F are encoded unless keep lists them, so a space becomes %20 and é (C3 A9)
    // becomes %C3%A9 with an empty keep.
    if (alnum || keep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      static constexpr char kUpperHex[] = "0123456789ABCDEF";
      out += '%';
      out += kUpperHex[byte >> 4];
      out += kUpperHex[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace oi::text
