/*
 * Turns the recorded entries into an uncompressed ZIP archive. Each entry gets a local header
 * followed by its raw bytes in `out`, while a matching central-directory record, holding that
 * header's offset, grows in a separate buffer. After the loop, the central directory is appended
 * and closed by the end record that points at it. `file`, `dir` and `link` only queue entries, and
 * `write` saves what `bytes` builds.
 */
#include "util/zip_builder.h"

#include <sys/stat.h>
#include <zlib.h>

#include "support/temp_dir.h"

namespace oi::testing {
namespace {

// Little-endian, as every ZIP field is; bits above 16 are dropped.
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

constexpr std::uint32_t kVersion = 20;
// High byte 3 marks a Unix host, so readers take the entry's mode from the high half of the
// external attributes.
constexpr std::uint32_t kMadeByUnix = (3u << 8) | kVersion;
// Day in bits 0-4 and month in bits 5-8, with year offset 0, giving 33.
constexpr std::uint32_t kDosDate1980 = (0u << 9) | (1u << 5) | 1u;
constexpr std::uint32_t kDosDirectory = 0x10;

}  // namespace

ZipBuilder& ZipBuilder::file(const std::string& name, const std::string& data, std::uint32_t mode) {
  entries_.push_back({name, data, S_IFREG | mode});
  return *this;
}

ZipBuilder& ZipBuilder::dir(const std::string& name) {
  entries_.push_back({name, "", S_IFDIR | 0755});
  return *this;
}

ZipBuilder& ZipBuilder::link(const std::string& name, const std::string& target) {
  // The link's target text is stored as the entry's body.
  entries_.push_back({name, target, S_IFLNK | 0777});
  return *this;
}

std::string ZipBuilder::bytes() const {
  std::string out;
  std::string central;
  for (const auto& e : entries_) {
    // Method 0 stores data as is, so the CRC and both size fields describe the raw bytes.
    auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    auto size = static_cast<std::uint32_t>(e.data.size());
    auto offset = static_cast<std::uint32_t>(out.size());
    auto name_size = static_cast<std::uint32_t>(e.name.size());

    put32(out, 0x04034b50);
    put16(out, kVersion);
    put16(out, 0);  // flags
    put16(out, 0);  // stored
    put16(out, 0);  // time
    put16(out, kDosDate1980);
    put32(out, crc);
    put32(out, size);
    put32(out, size);
    put16(out, name_size);
    put16(out, 0);  // extra
    out += e.name;
    out += e.data;

    put32(central, 0x02014b50);
    put16(central, kMadeByUnix);
    put16(central, kVersion);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, kDosDate1980);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, name_size);
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    // A 0755 directory gives mode 0x41ED shifted up plus 0x10: 0x41ED0010.
    put32(central, (e.unix_mode << 16) | (S_ISDIR(e.unix_mode) ? kDosDirectory : 0));
    put32(central, offset);
    central += e.name;
  }
  auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // One disk, so this disk's count equals the total; counts wrap past 65535.
  put16(out, static_cast<std::uint32_t>(entries_.size()));
  put16(out, static_cast<std::uint32_t>(entries_.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

void ZipBuilder::write(const std::filesystem::path& path) const {
  write_file(path, bytes());
}

}  // namespace oi::testing
