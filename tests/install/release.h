// A product release for the installation tests: an installer archive holding
// NAME.app and component archives, made with the real 7-Zip, with the feed
// that describes them.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "install_env.h"
#include "support/test_server.h"

namespace oi::testing {

using Files = std::vector<std::pair<std::string, std::string>>;  // relative path, content

struct ReleaseComponent {
  std::string role;
  std::string file_name;  // the archive's name; its extension picks the format
  Files files;
  fs::path archive;  // filled by Release::add
};

class Release {
 public:
  // The archives are made in dir. The installer archive holds app_name.app
  // with an executable and the given extra files.
  Release(fs::path dir, const std::string& app_name, const Files& extra_app_files = {});

  ReleaseComponent& add(ReleaseComponent component);

  // The feed with addresses relative to the feed's own (url_prefix + file name).
  std::string feed(const std::string& url_prefix = "") const;
  // Serves the feed at feed_path and every archive beside it.
  void publish(TestServer& server, const std::string& feed_path) const;

  const fs::path& dir() const { return dir_; }
  const fs::path& installer() const { return installer_; }
  const std::vector<ReleaseComponent>& components() const { return components_; }
  std::uint64_t total_size() const;

 private:
  fs::path dir_;
  fs::path installer_;
  std::vector<ReleaseComponent> components_;
};

}  // namespace oi::testing
