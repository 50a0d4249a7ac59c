// Text helpers every module writes its log records and messages with: UTF-8
// checks, lossy conversion of bytes (paths, process output) to text, the
// quoted debug form of texts and lists, and percent-encoding of names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace oi::text {

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at the start of bytes (1 to 4), 0
// when there is none: an empty input, a byte that cannot lead, a sequence cut
// short, an overlong form, a surrogate or a value past U+10FFFF.
std::size_t utf8_sequence_length(std::string_view bytes);

bool is_utf8(std::string_view bytes);

// bytes as text, every byte that is not part of a well-formed sequence
// replaced by its own U+FFFD.
std::string to_text_lossy(std::string_view bytes);

// bytes as text, every maximal ill-formed subpart (a lead byte with the
// continuation bytes it could still have taken) replaced by a single U+FFFD,
// as decoders of the web do.
std::string to_text_lossy_by_subpart(std::string_view bytes);

// The debug form of text: in double quotes, with \" \\ \n \r \t \0 escaped,
// every other control character (C0, DEL, C1) written as \u{hex}, other
// characters as they are, and invalid bytes as U+FFFD.
std::string debug_quoted(std::string_view text);

// ["a", "b"]: each item in debug form, a comma and a space between them.
std::string debug_list(const std::vector<std::string>& items);

// bytes with every byte other than an ASCII letter, an ASCII digit or one of
// keep written as %XX (upper-case hex).
std::string percent_encode(std::string_view bytes, std::string_view keep);

}  // namespace oi::text
