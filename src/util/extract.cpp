/*
 * Extracts an archive by running an external 7z tool. extract_with_tool opens the archive and
 * reads its four-byte signature. Only on a 7z or ZIP match does it go on to extract_7z_with_tool,
 * which starts the tool and logs its exit status. The two progress wrappers supply the tool path
 * found beside the running executable. The 7z-only entry point skips the signature check
 * altogether.
 */
#include "util/extract.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "main/logging.h"
#include "platform/process.h"

namespace oi {
namespace {

// A file is accepted only when its first four bytes equal one of these arrays exactly; anything
// else is rejected before the tool starts.
constexpr std::array<unsigned char, 4> kSevenZipSignature{0x37, 0x7A, 0xBC, 0xAF};
constexpr std::array<unsigned char, 4> kZipSignature{0x50, 0x4B, 0x03, 0x04};

// Keeps the archive open (unread) for as long as the tool runs.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads exactly the first four bytes; a shorter file is a read error.
Result<std::array<unsigned char, 4>> read_signature(int fd) {
  std::array<unsigned char, 4> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    // An interrupted read is retried, and a partial read only advances got, so a three-byte file
    // ends with "failed to fill whole buffer".
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) return fail("failed to fill whole buffer");
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

std::string exit_status_text(const std::optional<int>& code) {
  // Renders an absent exit code as "None" and code 2 as "Some(2)" for the log line.
  return code ? "Some(" + std::to_string(*code) + ")" : "None";
}

}  // namespace

std::optional<std::filesystem::path> sevenzip_tool_path() {
  auto exe = platform::current_executable_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  // For example, "/opt/app/bin/installer" gives "/opt/app/bin/7z". The result is nothing when the
  // executable path is unknown or has no parent.
  return exe->parent_path() / "7z";
}

Result<void> extract_7z_with_tool(const std::optional<std::filesystem::path>& tool,
                                  const std::string& archive, const std::string& out_dir) {
  if (!tool) return fail("failed to create `7z` binary command");
  auto log = logging::get(logging::kUtil);
  // out_dir is joined to "-o" with no space between them, so "/tmp/x" becomes "-o/tmp/x".
  auto run = platform::run_process({tool->string(), "x", "-y", archive, "-o" + out_dir});
  if (!run) {
    log->info("{}", run.error().message);
    return fail("exec 7z error");
  }
  // The exit code is only reported: callers judge the outcome by what they find.
  log->info("command exit status {}", exit_status_text(run->exit_code));
  return {};
}

Result<void> extract_with_tool(const std::optional<std::filesystem::path>& tool,
                               const std::string& archive, const std::string& out_dir) {
  OpenFile file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail(std::strerror(errno));
  auto signature = read_signature(file.get());
  // The read error's message is passed on unchanged.
  if (!signature) return fail(signature.error());
  if (*signature != kSevenZipSignature && *signature != kZipSignature)
    return fail("Unknown file format.");
  return extract_7z_with_tool(tool, archive, out_dir);
}

Result<void> extract_with_progress(const std::string& archive, const std::string& out_dir) {
  return extract_with_tool(sevenzip_tool_path(), archive, out_dir);
}

Result<void> extract_7z_with_progress(const std::string& archive, const std::string& out_dir) {
  return extract_7z_with_tool(sevenzip_tool_path(), archive, out_dir);
}

}  // namespace oi
