// What the installation tests share: a private HOME and system Applications
// folder, stand-ins for the administrator prompt and the desktop opener first
// on PATH, archives made with the real 7-Zip, and feed documents.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "main/settings.h"
#include "parser/feed.h"
#include "support/temp_dir.h"

namespace oi::testing {

namespace fs = std::filesystem;

// A fresh HOME, a system Applications folder and stand-in tools, set up for
// the life of the object; the environment is restored afterwards.
class InstallEnv {
 public:
  InstallEnv();
  ~InstallEnv();
  InstallEnv(const InstallEnv&) = delete;
  InstallEnv& operator=(const InstallEnv&) = delete;

  const fs::path& root() const { return dir_.path(); }
  fs::path home() const { return root() / "home"; }
  fs::path system_applications() const { return root() / "SystemApplications"; }
  fs::path data_dir(const std::string& name) const {
    return home() / "Library" / "Application Support" / name;
  }

  // What the opener stand-in was asked to open, one line per call.
  std::vector<std::string> opened() const;
  // The arguments the administrator-prompt stand-in got, one line per call.
  std::vector<std::string> prompts() const;
  // The prompt stand-in: grants (exit 0) or is cancelled (the given text on
  // standard error, exit 1).
  void set_prompt_cancelled(const std::string& stderr_text);

  Settings settings(
      const std::string& feed_server, const std::string& alternate_host = "127.0.0.1",
      const std::string& bug_report_endpoint = "http://127.0.0.1:9/bugreport/BugReport.php") const;

 private:
  TempDir dir_;
  std::optional<std::string> old_home_, old_path_, old_feed_url_;
};

// Runs a shell command line; true when it exited with 0.
bool run_shell(const std::string& line);

// An archive made with the real 7-Zip from the entries of staging (stored, no
// compression, so large content stays quick). The format follows the extension.
fs::path make_archive(const fs::path& staging, const fs::path& archive);

// Random bytes that do not compress.
std::string random_bytes(std::size_t size);

std::string md5_hex(const fs::path& file);
std::string sha512_base64(const fs::path& file);

struct FeedComponent {
  std::string role;
  std::string version;
  std::string url;
  std::string md5;
  std::uint64_t size = 0;
};

// A feed document with one installer file and the given components.
std::string feed_yaml(const std::string& version, const std::string& installer_url,
                      const std::string& installer_sha512, std::uint64_t installer_size,
                      const std::vector<FeedComponent>& components);

}  // namespace oi::testing
