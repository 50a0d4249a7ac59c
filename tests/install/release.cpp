/*
 * Builds real archives for the install tests and describes them in a feed. The constructor packs
 * the installer archive holding NAME.app, and add packs each component archive into the same
 * folder. feed and publish read those archives for hashes and sizes, so components must be added
 * before either is called. total_size adds up the byte sizes of every archive.
 */
#include "release.h"

namespace oi::testing {

namespace {

// Writes the files into a staging folder named after the archive, packs it with make_archive and
// then deletes it. The first remove_all clears any staging folder left by an earlier build of the
// same name, so stale files are not packed.
fs::path build_archive(const fs::path& dir, const std::string& file_name, const Files& files) {
  const auto staging = dir / ("staging-" + file_name);
  fs::remove_all(staging);
  for (const auto& [path, content] : files) write_file(staging / path, content);
  auto archive = make_archive(staging, dir / file_name);
  fs::remove_all(staging);
  return archive;
}

}  // namespace

Release::Release(fs::path dir, const std::string& app_name, const Files& extra_app_files)
    : dir_(std::move(dir)) {
  fs::create_directories(dir_);
  Files files = {{app_name + ".app/Contents/MacOS/" + app_name, "#!/bin/sh\necho hello\n"},
                 {app_name + ".app/Contents/Info.plist", "<plist/>"}};
  for (const auto& [path, content] : extra_app_files)
    files.push_back({app_name + ".app/" + path, content});
  // The installer archive is named app_name plus -2.0.7z, for example Vexlo-2.0.7z.
  installer_ = build_archive(dir_, app_name + "-2.0.7z", files);
}

// Returns a reference into components_. A later add may reallocate the vector, so the reference is
// only good until then.
ReleaseComponent& Release::add(ReleaseComponent component) {
  component.archive = build_archive(dir_, component.file_name, component.files);
  components_.push_back(std::move(component));
  return components_.back();
}

std::string Release::feed(const std::string& url_prefix) const {
  std::vector<FeedComponent> entries;
  for (const auto& c : components_) {
    // Each component is listed with the version "1.0." plus its role, for example 1.0.tool for the
    // role tool, together with its MD5 in hex and its size. The installer itself gets version 2.0
    // and a base64 SHA-512.
    entries.push_back({c.role, "1.0." + c.role, url_prefix + c.file_name, md5_hex(c.archive),
                       fs::file_size(c.archive)});
  }
  return feed_yaml("2.0", url_prefix + installer_.filename().string(), sha512_base64(installer_),
                   fs::file_size(installer_), entries);
}

void Release::publish(TestServer& server, const std::string& feed_path) const {
  // Keeps the feed path up to and including its last slash, so /a/latest.yml gives /a/. With no
  // slash, npos + 1 wraps to 0 and the folder is empty.
  const auto folder = feed_path.substr(0, feed_path.rfind('/') + 1);
  // The feed uses the default empty prefix, so its addresses are bare file names that resolve
  // beside the feed.
  server.serve(feed_path, feed(), "text/yaml");
  server.serve_file(folder + installer_.filename().string(), installer_);
  for (const auto& c : components_) server.serve_file(folder + c.file_name, c.archive);
}

std::uint64_t Release::total_size() const {
  std::uint64_t total = fs::file_size(installer_);
  for (const auto& c : components_) total += fs::file_size(c.archive);
  return total;
}

}  // namespace oi::testing
