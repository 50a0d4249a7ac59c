// Builds small ZIP archives by hand, byte for byte, so tests can make the
// entries real tools would never write: "../" names, absolute names, links
// whose targets leave the folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace oi::testing {

class ZipBuilder {
 public:
  ZipBuilder& file(const std::string& name, const std::string& data, std::uint32_t mode = 0644);
  ZipBuilder& dir(const std::string& name);  // name ends with "/"
  ZipBuilder& link(const std::string& name, const std::string& target);

  std::string bytes() const;
  void write(const std::filesystem::path& path) const;

 private:
  struct Entry {
    std::string name;
    std::string data;
    std::uint32_t unix_mode;  // type and permission bits
  };
  std::vector<Entry> entries_;
};

}  // namespace oi::testing
