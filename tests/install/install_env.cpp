/*
 * Builds the environment for the installation tests. The constructor first saves HOME, PATH and
 * FEED_URL, then makes a temporary tree holding a home, a system Applications folder and a bin
 * folder with two shell scripts, points HOME at that tree, puts bin first on PATH and unsets
 * FEED_URL. The destructor clears immutable flags and puts the saved values back. The scripts
 * named xdg-open and osascript append their arguments to files under record/, which opened() and
 * prompts() read back line by line. Free helpers run shell lines, build archives with 7zz, make
 * random bytes, compute digests and write feed YAML.
 */
#include "install_env.h"

#include <sys/stat.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <stdexcept>

#include "util/digest.h"

namespace oi::testing {

namespace {

// getenv gives null for an unset variable, and nullopt keeps that apart from a variable set to an
// empty string, so restore_env can unset it again instead of setting it to empty.
std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// A saved value is written back with overwrite on; nullopt removes the variable, so a variable
// that was unset before the test is unset again afterwards.
void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

void write_script(const fs::path& path, const std::string& text) {
  write_file(path, text);
  // Owner rwx plus group read and execute; the execute bit is what lets the shell run the script
  // when it is found on PATH.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  // getline splits at each newline and drops it, so a trailing newline adds no empty entry; e.g.
  // "a\nb\n" gives {"a","b"} and an empty file gives an empty vector.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Double-quoted YAML scalar.
std::string yaml_text(const std::string& text) {
  // Only backslash and double quote are escaped, each by a preceding backslash; e.g. the text a"b
  // becomes "a\"b" with the quotes included.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Member initialisers run in declaration order, so the temporary directory exists and all three
// variables are captured before the body changes any of them. If PATH was unset, bin is put in
// front of /usr/bin:/bin.
InstallEnv::InstallEnv()
    : dir_("install"),
      old_home_(get_env("HOME")),
      old_path_(get_env("PATH")),
      old_feed_url_(get_env("FEED_URL")) {
  fs::create_directories(home());
  fs::create_directories(system_applications());
  const auto bin = root() / "bin";
  const auto record = root() / "record";
  fs::create_directories(record);
  // This xdg-open script appends only its first argument, as one line, to record/opened; opened()
  // reads that file back.
  write_script(bin / "xdg-open",
               "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (record / "opened").string() + "'\n");
  // This osascript script appends all its arguments, joined by spaces, to record/prompts. If
  // record/cancel exists it prints that file to standard error and exits 1; otherwise it exits 0.
  write_script(bin / "osascript", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" +
                                      (record / "prompts").string() + "'\nif [ -f '" +
                                      (record / "cancel").string() + "' ]; then cat '" +
                                      (record / "cancel").string() + "' >&2; exit 1; fi\n");
  ::setenv("HOME", home().c_str(), 1);
  ::setenv("PATH", (bin.string() + ":" + old_path_.value_or("/usr/bin:/bin")).c_str(), 1);
  ::unsetenv("FEED_URL");
}

InstallEnv::~InstallEnv() {
  // Files made immutable by a test must not outlive it.
  run_shell("chattr -R -i '" + root().string() + "' 2>/dev/null");
  // The chattr command's errors go to /dev/null and its result is ignored, so the environment is
  // restored whether it succeeds or not.
  restore_env("HOME", old_home_);
  restore_env("PATH", old_path_);
  restore_env("FEED_URL", old_feed_url_);
}

std::vector<std::string> InstallEnv::opened() const {
  return read_lines(root() / "record" / "opened");
}

std::vector<std::string> InstallEnv::prompts() const {
  return read_lines(root() / "record" / "prompts");
}

void InstallEnv::set_prompt_cancelled(const std::string& stderr_text) {
  // The text goes to record/cancel, which the osascript script checks on every call; once written,
  // every later prompt in the test fails.
  write_file(root() / "record" / "cancel", stderr_text);
}

Settings InstallEnv::settings(const std::string& feed_server, const std::string& alternate_host,
                              const std::string& bug_report_endpoint) const {
  Settings s;
  s.feed_server = feed_server;
  s.alternate_download_host = alternate_host;
  s.bug_report_endpoint = bug_report_endpoint;
  // The report address and installer version are fixed; only the feed server, the alternate host
  // and the bug-report endpoint vary between tests.
  s.report_email = "autoreport@test.invalid";
  s.system_applications_dir = system_applications().string();
  s.installer_version = "1.1.5";
  return s;
}

bool run_shell(const std::string& line) {
  // std::system returns the shell's wait status, and that status is 0 only when the command ran
  // and exited with 0.
  return std::system(line.c_str()) == 0;
}

fs::path make_archive(const fs::path& staging, const fs::path& archive) {
  // Any old archive is deleted first because 7zz a adds entries to an existing archive instead of
  // replacing it.
  fs::remove(archive);
  // The command changes into staging and adds ".", so entry names are relative to staging; -mx0
  // stores without compression, and 7zz picks the format from the archive's extension.
  const std::string line = "cd '" + staging.string() + "' && 7zz a -bd -bso0 -mx0 '" +
                           archive.string() + "' . >/dev/null";
  if (!run_shell(line)) throw std::runtime_error("7zz failed for " + archive.string());
  return archive;
}

std::string random_bytes(std::size_t size) {
  std::mt19937_64 engine(std::random_device{}());
  std::string out(size, '\0');
  // Each 64-bit draw fills eight bytes, lowest byte first, and the last draw is only partly used;
  // e.g. size 10 takes two draws and uses bytes 0 and 1 of the second.
  for (std::size_t i = 0; i < size; i += 8) {
    const auto value = engine();
    for (std::size_t k = 0; k < 8 && i + k < size; ++k)
      out[i + k] = static_cast<char>((value >> (8 * k)) & 0xFF);
  }
  return out;
}

std::string md5_hex(const fs::path& file) {
  // Gives the hex digest the tests compare with the md5 field of the written manifest; value()
  // fails the call when calc_md5 reports no digest.
  return calc_md5(file.string(), false).value();
}

std::string sha512_base64(const fs::path& file) {
  return calc_sha512(file.string(), true).value();
}

std::string feed_yaml(const std::string& version, const std::string& installer_url,
                      const std::string& installer_sha512, std::uint64_t installer_size,
                      const std::vector<FeedComponent>& components) {
  std::string out = "version: " + yaml_text(version) +
                    "\nfiles:\n  - url: " + yaml_text(installer_url) +
                    "\n    sha512: " + yaml_text(installer_sha512) +
                    "\n    size: " + std::to_string(installer_size) + "\n";
  // With no components the key is still written, as an empty flow list, so the feed always has the
  // same three top-level keys.
  if (components.empty()) return out + "componments: []\n";
  out += "componments:\n";
  // Each component becomes one list item holding five keys, with every string quoted through
  // yaml_text and the size written as a plain number.
  for (const auto& c : components) {
    out += "  - role: " + yaml_text(c.role) + "\n    version: " + yaml_text(c.version) +
           "\n    url: " + yaml_text(c.url) + "\n    md5: " + yaml_text(c.md5) +
           "\n    size: " + std::to_string(c.size) + "\n";
  }
  return out;
}

}  // namespace oi::testing
