#include "url/host.h"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/text.h"
#include "url/encoding.h"

namespace oi::url::detail {

namespace {

// ---------------------------------------------------------------- IPv4 ----

// Larger than any valid address, small enough that adding digits never wraps.
constexpr std::uint64_t kNumberCap = std::uint64_t{1} << 40;

// One dot-separated part of an IPv4 address: decimal, "0x" hex or "0" octal,
// as the C library's inet_aton has always accepted; browsers kept that.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  if (part.empty()) return 0;  // "0x" alone is zero
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = -1;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = is_ascii_digit(c) ? c - '0' : to_ascii_lower(c) - 'a' + 10;
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    }
    if (digit < 0) return std::nullopt;
    value = std::min(value * radix + digit, kNumberCap);
  }
  return value;
}

std::vector<std::string_view> split_on_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// A domain whose last label is a number is taken as an IPv4 address (and must
// then be a valid one), so "http://1.2.3.0x4" cannot name a host "0x4".
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_on_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();  // one trailing dot is allowed
  if (parts.size() > 4) return fail("an IPv4 address has at most four parts");
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return fail("invalid IPv4 address part \"" + std::string(part) + "\"");
    numbers.push_back(*number);
  }
  // All parts but the last are single bytes; the last fills the rest, so
  // "1.2.3" means 1.2.0.3 and a single number is the whole address.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("IPv4 address part out of range");
  }
  const std::size_t free_bytes = 5 - numbers.size();
  if (numbers.back() >= (std::uint64_t{1} << (8 * free_bytes))) {
    return fail("IPv4 address out of range");
  }
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift > 0) out += '.';
  }
  return out;
}

// ---------------------------------------------------------------- IPv6 ----

using Ipv6 = std::array<std::uint16_t, 8>;

int hex_digit_value(char c) {
  return is_ascii_digit(c) ? c - '0' : to_ascii_lower(c) - 'a' + 10;
}

// The dotted IPv4 tail of an IPv6 address ("::ffff:1.2.3.4"): exactly four
// decimal parts, no leading zeros, written into two pieces.
Result<void> parse_ipv6_ipv4_tail(std::string_view input, std::size_t& pointer, Ipv6& address,
                                  std::size_t& piece_index) {
  if (piece_index > 6) return fail("IPv6 address too long for an IPv4 part");
  const auto at = [&](std::size_t i) -> int { return i < input.size() ? input[i] : -1; };
  int numbers_seen = 0;
  while (at(pointer) != -1) {
    if (numbers_seen > 0) {
      if (at(pointer) != '.' || numbers_seen >= 4) return fail("invalid IPv4 part in IPv6 address");
      ++pointer;
    }
    if (!is_ascii_digit(at(pointer))) return fail("invalid IPv4 part in IPv6 address");
    std::optional<int> piece;
    while (is_ascii_digit(at(pointer))) {
      const int digit = at(pointer) - '0';
      if (piece == 0) return fail("leading zero in IPv4 part of IPv6 address");
      piece = piece.value_or(0) * 10 + digit;
      if (*piece > 255) return fail("IPv4 part of IPv6 address out of range");
      ++pointer;
    }
    address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *piece);
    ++numbers_seen;
    if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
  }
  if (numbers_seen != 4) return fail("IPv4 part of IPv6 address too short");
  return {};
}

Result<Ipv6> parse_ipv6(std::string_view input) {
  Ipv6 address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;  // where "::" stood
  std::size_t pointer = 0;
  const auto at = [&](std::size_t i) -> int { return i < input.size() ? input[i] : -1; };

  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return fail("IPv6 address starts with a single \":\"");
    pointer += 2;
    compress = ++piece_index;
  }
  while (at(pointer) != -1) {
    if (piece_index == 8) return fail("IPv6 address has too many pieces");
    if (at(pointer) == ':') {
      if (compress) return fail("IPv6 address has more than one \"::\"");
      ++pointer;
      compress = ++piece_index;
      continue;
    }
    int value = 0;
    std::size_t length = 0;
    while (length < 4 && is_ascii_hex_digit(at(pointer))) {
      value = value * 0x10 + hex_digit_value(static_cast<char>(at(pointer)));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0) return fail("invalid IPv4 part in IPv6 address");
      pointer -= length;
      if (auto tail = parse_ipv6_ipv4_tail(input, pointer, address, piece_index); !tail) {
        return fail(tail.error());
      }
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      if (at(pointer) == -1) return fail("IPv6 address ends with a single \":\"");
    } else if (at(pointer) != -1) {
      return fail("invalid character in IPv6 address");
    }
    address[piece_index++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Move the pieces after "::" to the end; the zeros stay in between.
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return fail("IPv6 address too short");
  }
  return address;
}

// Lower-case hex pieces; the first longest run of two or more zero pieces
// becomes "::".
std::string serialize_ipv6(const Ipv6& address) {
  std::optional<std::size_t> compress;
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > best_length) {
      compress = i;
      best_length = end - i;
    }
    i = end == i ? i + 1 : end;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (compress && i >= *compress && i < *compress + best_length) {
      if (i == *compress) out += i == 0 ? "::" : ":";
      continue;
    }
    std::string piece;
    std::uint16_t value = address[i];
    do {
      piece.insert(piece.begin(), kHex[value & 0xF]);
      value >>= 4;
    } while (value != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// ------------------------------------------------------------- domains ----

// Characters no host may contain, because they delimit other URL parts or
// would be unsafe in a host name.
bool is_forbidden_host_code_point(unsigned char c) {
  static constexpr std::string_view kForbidden{"\0\t\n\r #/:<>?@[\\]^|", 17};
  return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool has_punycode_label(std::string_view domain) {
  for (std::string_view label : split_on_dots(domain)) {
    if (label.size() >= 4 && equals_ascii_case_insensitive(label.substr(0, 4), "xn--")) return true;
  }
  return false;
}

// UTS #46 processing as the URL standard configures it: non-transitional
// (so "ß" stays "ß"), with the bidi and joiner checks, but without the hyphen
// and DNS length checks, which the web never enforced.
Result<std::string> uts46_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII,
                      &status),
      &uidna_close);
  if (U_FAILURE(status)) return fail(std::string("IDNA set-up failed: ") + u_errorName(status));

  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t length =
      uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                             out.data(), static_cast<int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    out.assign(static_cast<std::size_t>(length), '\0');
    length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                                    out.data(), static_cast<int32_t>(out.size()), &info, &status);
  }
  if (U_FAILURE(status)) return fail(std::string("IDNA conversion failed: ") + u_errorName(status));

  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~kIgnored) != 0) return fail("invalid international domain name");
  out.resize(static_cast<std::size_t>(length));
  return out;
}

Result<std::string> domain_to_ascii(const std::string& domain) {
  // Plain ASCII names only need lower-casing; this keeps IDNA (and its
  // stricter rules) away from the names nearly every URL has.
  std::string result;
  if (is_ascii(domain) && !has_punycode_label(domain)) {
    result = ascii_lowercase(domain);
  } else {
    auto converted = uts46_to_ascii(domain);
    if (!converted) return converted;
    result = std::move(*converted);
  }
  if (result.empty()) return fail("empty host");
  for (char c : result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return fail("forbidden character in host");
    }
  }
  return result;
}

// Hosts of schemes the standard does not know are kept as written: they are
// only checked for delimiters and have controls and non-ASCII escaped.
Result<std::string> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
      return fail("forbidden character in host");
    }
  }
  return percent_encode(input, EncodeSet::kC0Control);
}

}  // namespace

Result<std::string> parse_host(std::string_view input, bool is_special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail("unclosed IPv6 address");
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return fail(address.error());
    return serialize_ipv6(*address);
  }
  if (!is_special) return parse_opaque_host(input);

  const std::string domain = oi::text::to_text_lossy_by_subpart(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return fail(address.error());
    return serialize_ipv4(*address);
  }
  return ascii;
}

}  // namespace oi::url::detail
