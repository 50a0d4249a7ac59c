// The administrator command goes through three interpreters, outermost first:
//
//   1. sh -c LINE, where LINE is  osascript -e 'do shell script "..." with
//      administrator privileges'  -- the script is one single-quoted word, in
//      which only ' is special (written as '\'' : close, escaped quote, reopen);
//   2. the script language's string literal "...", in which \ and " are
//      special (written \\ and \"); line breaks are written \n and \r so the
//      script stays on one line;
//   3. the shell that runs the string's value as administrator.
//
// Each piece of text is escaped for every layer it passes, innermost first,
// so that no character of the command or its arguments can end a quote early
// and change what runs:
//
//   * A word made only of characters no shell gives a meaning to (letters,
//     digits and -_./:=@%+,) is written as it is: "rm" and "-rf" stay bare.
//   * The callers wrap a path that may contain spaces in backslash-quote pairs
//     (\"/Applications/NAME.app\"), meaning: this path, double-quoted for the
//     administrator shell. We honour that meaning rather than the raw bytes:
//     the text between the pairs becomes a double-quoted shell word with $ `
//     \ and " escaped by a backslash, and then (layer 2) every \ and " of that
//     word is escaped again. For a name without those characters this gives
//     back exactly the caller's \"...\" text, so the line of an ordinary name
//     is unchanged, while a name holding \" can no longer close the quotes.
//   * Any other word is single-quoted for the administrator shell.
//
// The joined text then passes layer 2 and layer 1 escaping in turn.
#include "util/privileged.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/text.h"
#include "main/logging.h"
#include "platform/process.h"

namespace oi {
namespace {

constexpr std::string_view kWrap = "\\\"";  // the callers' backslash-quote pair

bool is_plain_word(std::string_view word) {
  if (word.empty()) return false;
  for (unsigned char c : word) {
    bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-_./:=@%+,").find(static_cast<char>(c)) != std::string_view::npos;
    if (!plain) return false;
  }
  return true;
}

bool is_wrapped(std::string_view word) {
  return word.size() >= 2 * kWrap.size() && word.starts_with(kWrap) && word.ends_with(kWrap);
}

// Layer 3: a double-quoted shell word holding text literally.
std::string shell_double_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '$' || c == '`' || c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Layer 3: a single-quoted shell word holding text literally.
std::string shell_single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string shell_word(std::string_view word) {
  if (is_plain_word(word)) return std::string(word);
  if (is_wrapped(word))
    return shell_double_quoted(word.substr(kWrap.size(), word.size() - 2 * kWrap.size()));
  return shell_single_quoted(word);
}

// Layer 2: the body of a script-language string literal.
std::string script_string_body(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Layer 1: the inside of a single-quoted word of the outer shell.
std::string inside_single_quotes(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out;
}

}  // namespace

std::string build_sudo_script_line(const std::string& command,
                                   const std::vector<std::string>& args) {
  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) joined.push_back(' ');
    joined += shell_word(args[i]);
  }
  std::string admin_command = shell_word(command) + " " + joined;
  return "osascript -e 'do shell script \"" +
         inside_single_quotes(script_string_body(admin_command)) +
         "\" with administrator privileges'";
}

Result<std::string> execute_command_with_gui_sudo(const std::string& command,
                                                  std::vector<std::string> args) {
  std::string line = build_sudo_script_line(command, args);
  logging::get(logging::kUtil)->info("sudo command : {}", line);
  // A NUL would cut the line short where the system hands it to sh.
  if (line.find('\0') != std::string::npos)
    return fail("Failed to execute command: " + std::string(std::strerror(EINVAL)));
  auto run = platform::run_process({"sh", "-c", line});
  if (!run) return fail("Failed to execute command: " + run.error().message);
  if (run->exit_code == 0) return text::to_text_lossy_by_subpart(run->out);
  return fail(text::to_text_lossy_by_subpart(run->err));
}

}  // namespace oi
