// Downloads one URL into a folder: a size probe, then ranged GETs in up to
// four parts written straight to their offsets in the one target file, each
// part resuming where its connection broke. Progress goes to the caller's
// channel as (key, running byte total).
//
// Threads: download_file blocks its caller; it runs the transfer and every
// part as tasks of their own and relays their byte counts on the calling
// thread. Several downloads may run at once; they share only the caller's
// progress channel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "main/http_client.h"
#include "runtime/channel.h"

namespace oi {

using ProgressMessage = std::pair<std::string, std::uint64_t>;

inline constexpr std::uint64_t kSinglePartLimit = 52'428'800;
inline constexpr std::uint64_t kPartSizeTarget = 31'457'280;
inline constexpr std::uint64_t kMaxParts = 4;
inline constexpr int kSizeProbeAttempts = 3;
inline constexpr int kPartAttempts = 3;
inline constexpr std::size_t kByteChannelCapacity = 100;

// Last path segment of an absolute URL, lower-cased (percent-escapes kept as
// they are, query excluded); fails for other texts.
Result<std::string> get_file_name(const std::string& url);

// The path of the downloaded file, or "download error". The file is returned
// only when every part completed and, when the server announced a size, the
// parts wrote exactly that many bytes.
Result<std::string> download_file(const std::string& key, const std::string& url,
                                  const std::filesystem::path& dir,
                                  std::shared_ptr<const HttpClient> client, const Headers& extra,
                                  runtime::Sender<ProgressMessage> progress);

// --- The pieces of a transfer, exposed for tests and the benchmark driver ---

struct PartRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive; a total of 0 wraps to 2^64 - 1
};

// The ranges a file of total bytes is fetched in, and the size of a part.
struct Split {
  std::vector<PartRange> parts;
  std::uint64_t part_size = 0;
};
Split split_parts(std::uint64_t total);

// "bytes=current-last", or "bytes=current-" when last is 0.
std::string range_header_value(std::uint64_t current, std::uint64_t last);

// The one open target file, written by positioned writes: parts write at
// their own offsets without sharing a file position.
class SharedFile {
 public:
  // Creates or empties the file.
  static Result<std::shared_ptr<SharedFile>> create(const std::filesystem::path& path);
  ~SharedFile();
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;

  Result<void> write_at(std::uint64_t offset, std::string_view data);

 private:
  explicit SharedFile(int fd) : fd_(fd) {}
  int fd_;
};

struct PartOutcome {
  std::uint64_t written = 0;
  bool completed = false;  // false when the part gave up after its attempts
};

struct TransferOutcome {
  std::uint64_t written = 0;
  bool completed = false;  // every part completed
};

// Fetches first..last into the file, resuming from the current offset after
// a broken stream, up to three requests. Sends each written chunk's length.
Result<PartOutcome> download_part(const std::string& url, std::shared_ptr<const HttpClient> client,
                                  std::shared_ptr<SharedFile> file,
                                  runtime::Sender<std::uint64_t> bytes, const Headers& extra,
                                  std::uint64_t first, std::uint64_t last);

// Creates the target file, runs the parts as tasks and waits for them.
Result<TransferOutcome> download_file_concurrent(const std::filesystem::path& target,
                                                 std::shared_ptr<const HttpClient> client,
                                                 const std::string& url, const Headers& extra,
                                                 std::uint64_t total,
                                                 runtime::Sender<std::uint64_t> bytes);

}  // namespace oi
