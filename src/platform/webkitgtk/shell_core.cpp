// The platform-neutral pieces of the shell: the JavaScript string escaper and
// the event queue. Built into oi_shell_core, which links no window toolkit, so
// every backend and the unit tests share it.
#include <cctype>

#include "common/text.h"
#include "main/logging.h"
#include "platform/shell.h"

namespace oi::shell {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void append_unicode_escape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// A strict, allocation-free check of one complete JSON value (RFC 8259,
// UTF-8 only), cheap enough to run on every event.
class JsonChecker {
 public:
  explicit JsonChecker(std::string_view text) : text_(text) {}

  // Leading and trailing whitespace is allowed, but anything left after the one value fails; for
  // example, "1 2" stops with pos_ at 2 of 3. Empty text reaches number(), finds no digit and
  // fails.
  bool complete_value() {
    skip_space();
    if (!value(0)) return false;
    skip_space();
    return pos_ == text_.size();
  }

 private:
  // Bounds the recursion of value(), so deeply nested input fails rather than using up the stack.
  static constexpr int kMaxDepth = 256;

  bool at_end() const { return pos_ >= text_.size(); }
  // Past the end this returns '\0', which matches no case or comparison below, so a short input
  // simply fails.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
      ++pos_;
  }
  // substr clamps at the end, so a cut-off word such as "tru" fails. A word with trailing letters,
  // such as "truex", passes here and fails later in the caller's check for a separator or the end.
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  bool digits() {
    std::size_t start = pos_;
    while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    return pos_ > start;
  }
  // Follows the JSON grammar: a single 0 cannot be followed by more digits, and a fraction or
  // exponent needs at least one digit. For example, "01" parses "0" and leaves "1", so the caller
  // fails, while "1." and "1e" fail here.
  bool number() {
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (peek() == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!digits()) return false;
    }
    return true;
  }
  // After a backslash: one of \" \\ \/ \b \f \n \r \t, or \u and four hex digits.
  bool escape() {
    // Skips the backslash; pos_ now points at the escape letter.
    ++pos_;
    char e = peek();
    if (e == 'u') {
      // pos_ is on the 'u', so the four hex digits sit at pos_+1 to pos_+4, and pos_+4 must still
      // be inside the text.
      if (pos_ + 4 >= text_.size()) return false;
      for (std::size_t k = 1; k <= 4; ++k) {
        if (!std::isxdigit(static_cast<unsigned char>(text_[pos_ + k]))) return false;
      }
      // Skips the 'u' and its four digits.
      pos_ += 5;
      return true;
    }
    if (e == '\0' || std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
      return false;
    }
    ++pos_;
    return true;
  }
  bool string() {
    ++pos_;  // the opening quote
    while (!at_end()) {
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      // JSON forbids raw control bytes inside a string; they must be escaped.
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape()) return false;
        continue;
      }
      // Every other byte must start a valid UTF-8 sequence, and the whole sequence is skipped. A
      // length of 0 rejects the string.
      std::size_t length = oi::text::utf8_sequence_length(text_.substr(pos_));
      if (length == 0) return false;
      pos_ += length;
    }
    // The text ended before the closing quote.
    return false;
  }
  // Shared by arrays and objects; an empty container is accepted. After a comma another item is
  // required, so "[1,]" fails when value() meets the ']'.
  template <class Item>
  bool sequence(char close, Item item) {
    ++pos_;  // the opening bracket
    skip_space();
    if (peek() == close) {
      ++pos_;
      return true;
    }
    while (true) {
      skip_space();
      if (!item()) return false;
      skip_space();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() != close) return false;
      ++pos_;
      return true;
    }
  }
  bool value(int depth) {
    if (depth > kMaxDepth) return false;
    switch (peek()) {
      case '{':
        // Each object member needs a string key, a colon and then a value one level deeper.
        return sequence('}', [&] {
          if (peek() != '"' || !string()) return false;
          skip_space();
          if (peek() != ':') return false;
          ++pos_;
          skip_space();
          return value(depth + 1);
        });
      case '[':
        return sequence(']', [&] { return value(depth + 1); });
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

bool is_json_value(std::string_view text) {
  return JsonChecker(text).complete_value();
}

std::string js_string_literal(std::string_view text) {
  std::string out;
  // Only a lower bound; every escape makes the output longer.
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\'':  // as \u0027, not \', so the literal is also a JSON string
        case '<':
        case '>':
        case '&':
          append_unicode_escape(out, c);
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            append_unicode_escape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A valid multi-byte sequence is copied as it is, except for the two line and paragraph
    // separators.
    std::size_t length = oi::text::utf8_sequence_length(text.substr(i));
    if (length == 0) {
      append_unicode_escape(out, 0xFFFD);
      ++i;
      continue;
    }
    std::string_view sequence = text.substr(i, length);
    if (sequence == "\xE2\x80\xA8") {
      append_unicode_escape(out, 0x2028);
    } else if (sequence == "\xE2\x80\xA9") {
      append_unicode_escape(out, 0x2029);
    } else {
      out += sequence;
    }
    i += length;
  }
  out += '"';
  return out;
}

// Appends [name,payload] to one batched call. Two pushes of ("a", {}) and ("b", 1) give
// window.<deliver>([["a",{}],["b",1]]);, and take_script adds the closing part. The return is true
// only for the first push after a take, which tells the caller to schedule delivery; later pushes,
// and dropped ones, return false.
bool EventQueue::push(std::string_view event, std::string_view payload_json) {
  // The payload goes into a script as it is, so only a complete JSON value
  // may pass; the event name goes through the escaper.
  if (!is_json_value(payload_json)) {
    logging::get(logging::kWebView)->error("event {} dropped: payload is not JSON", event);
    return false;
  }
  // Escaping happens before the lock is taken, so the lock is held only while appending.
  std::string name = js_string_literal(event);
  std::lock_guard lock(mutex_);
  if (pending_.empty()) {
    pending_ += "window.";
    pending_ += kDeliverFunction;
    pending_ += "([";
  } else {
    pending_ += ',';
  }
  pending_ += '[';
  pending_ += name;
  pending_ += ',';
  pending_ += payload_json;
  pending_ += ']';
  if (scheduled_) return false;
  scheduled_ = true;
  return true;
}

// The swap empties pending_ under the lock and clears scheduled_. The next push therefore starts a
// new batch and returns true again. With nothing pending, this returns false and leaves script
// empty.
bool EventQueue::take_script(std::string& script) {
  script.clear();
  {
    std::lock_guard lock(mutex_);
    script.swap(pending_);
    scheduled_ = false;
  }
  if (script.empty()) return false;
  script += "]);";
  return true;
}

std::string EventQueue::take_script() {
  std::string script;
  take_script(script);
  return script;
}

}  // namespace oi::shell
