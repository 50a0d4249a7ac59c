// The platform-neutral pieces of the shell: the JavaScript string escaper and
// the event queue. Built into oi_shell_core, which links no window toolkit, so
// every backend and the unit tests share it.
#include <nlohmann/json.hpp>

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

// Length of the valid UTF-8 sequence at text[i], or 0 when it is invalid.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  std::size_t length = 0;
  unsigned min = 0;
  unsigned code = 0;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, min = 0x80, code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, min = 0x800, code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, code = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string js_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\'':
          out += "\\'";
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
    std::size_t length = utf8_sequence_length(text, i);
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

bool EventQueue::push(std::string_view event, std::string payload_json) {
  // The payload goes into a script as it is, so only a complete JSON value
  // may pass; the event name goes through the escaper.
  if (!nlohmann::json::accept(payload_json)) {
    logging::get(logging::kWebView)->error("event {} dropped: payload is not JSON", event);
    return false;
  }
  std::string entry;
  entry.reserve(event.size() + payload_json.size() + 8);
  entry += '[';
  entry += js_string_literal(event);
  entry += ',';
  entry += payload_json;
  entry += "],";
  std::lock_guard lock(mutex_);
  pending_ += entry;
  if (scheduled_) return false;
  scheduled_ = true;
  return true;
}

std::string EventQueue::take_script() {
  std::string batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(pending_);
    scheduled_ = false;
  }
  if (batch.empty()) return {};
  batch.pop_back();  // the last ","
  std::string script;
  script.reserve(batch.size() + 96);
  script += "window.";
  script += kDeliverFunction;
  script += "&&window.";
  script += kDeliverFunction;
  script += "([";
  script += batch;
  script += "]);";
  return script;
}

}  // namespace oi::shell
