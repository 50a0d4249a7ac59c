// The "7z" tool shipped beside the installer: a thin launcher in front of the
// 7-Zip console program "7zz" that lies in the same folder.
//
// Why it exists: application bundles carry chains of relative links
// (Foo.framework/Resources -> Versions/Current/Resources, Versions/Current ->
// A). 7zz refuses a link that resolves through another link unless it is run
// with -snld20, but -snld20 switches off every link check, so an archive could
// then leave a link that points out of the output folder, and a later
// extraction into the same folder would write through it. The launcher
// therefore checks the links itself before choosing:
//
//   1. "7zz l -slt" lists the entries; "7zz x -so" prints the targets of the
//      link entries (each checked against its listed size and CRC).
//   2. Every link is resolved as the file system would do it, following the
//      archive's own links and links already on disk in the output folder.
//   3. When every link stays inside the output folder, 7zz runs with -snld20;
//      otherwise (or when anything above is unclear) it runs with its own
//      default checks, which refuse such links.
//
// Arguments: exactly "x" "-y" ARCHIVE "-oDIR" is the installer's contract and
// gets the treatment above; anything else goes to 7zz unchanged. The exit
// code and the output are 7zz's own.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kFatalExitCode = 2;  // 7-Zip's own code for a fatal error
constexpr int kMaxLinkHops = 64;

std::optional<std::string> own_path() {
#if defined(__APPLE__)
  std::uint32_t size = PATH_MAX;
  std::vector<char> buf(size);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    buf.resize(size);
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  }
  return std::string(buf.data());
#else
  std::array<char, PATH_MAX> buf;
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf.data(), static_cast<std::size_t>(n));
#endif
}

std::string sibling_7zz() {
  auto self = own_path();
  if (!self) return "7zz";
  auto slash = self->rfind('/');
  return slash == std::string::npos ? "7zz" : self->substr(0, slash + 1) + "7zz";
}

std::vector<char*> c_argv(const std::vector<std::string>& args) {
  std::vector<char*> out;
  for (const auto& a : args) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Runs a program with no input and its errors discarded; its standard output
// when it exits with 0.
std::optional<std::string> capture(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  auto argv = c_argv(args);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  std::array<char, 65536> buf;
  for (;;) {
    ssize_t n = ::read(fds[0], buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

std::uint32_t crc32(const std::string& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : data) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

struct LinkEntry {
  std::string path;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  std::string target;
};

using Block = std::map<std::string, std::string>;

// Splits "7zz l -slt -ba" output into one key/value map per entry. Any line
// that does not read "Key = value", or a key given twice, makes the listing
// unusable.
std::optional<std::vector<Block>> parse_listing(const std::string& text) {
  std::vector<Block> blocks;
  Block current;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      if (!current.empty()) blocks.push_back(std::move(current));
      current.clear();
      continue;
    }
    auto eq = line.find(" =");
    if (eq == std::string::npos || eq == 0) return std::nullopt;
    std::string value = line.substr(eq + 2);
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (!current.emplace(line.substr(0, eq), value).second) return std::nullopt;
  }
  if (!current.empty()) blocks.push_back(std::move(current));
  return blocks;
}

// The Unix file type letter of an "Attributes" value such as "A lrwxrwxrwx".
char unix_type(const std::string& attributes) {
  auto space = attributes.rfind(' ');
  std::string mode = space == std::string::npos ? attributes : attributes.substr(space + 1);
  return mode.size() == 10 ? mode[0] : '?';
}

std::optional<std::uint64_t> to_number(const std::string& text, int base) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, base);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return v;
}

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    parts.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

bool plain_relative_path(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string::npos) return false;
  for (const auto& part : split_path(path))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

// The link entries of the archive with their targets; none when the archive
// cannot be read plainly enough to judge.
std::optional<std::vector<LinkEntry>> read_links(const std::string& tool,
                                                 const std::string& archive) {
  auto listing = capture({tool, "l", "-slt", "-ba", "-spd", "--", archive});
  if (!listing) return std::nullopt;
  auto blocks = parse_listing(*listing);
  if (!blocks) return std::nullopt;

  std::vector<LinkEntry> links;
  for (const auto& block : *blocks) {
    auto path = block.find("Path");
    auto attributes = block.find("Attributes");
    if (path == block.end() || attributes == block.end()) return std::nullopt;
    for (const char* key : {"Symbolic Link", "Hard Link"}) {
      auto it = block.find(key);
      if (it != block.end() && !it->second.empty()) return std::nullopt;
    }
    if (unix_type(attributes->second) != 'l') continue;
    auto size = block.count("Size") ? to_number(block.at("Size"), 10) : std::nullopt;
    auto crc = block.count("CRC") ? to_number(block.at("CRC"), 16) : std::nullopt;
    if (!size || !crc || *size == 0 || *size > PATH_MAX || !plain_relative_path(path->second))
      return std::nullopt;
    links.push_back({path->second, *size, static_cast<std::uint32_t>(*crc), {}});
  }
  if (links.empty()) return links;

  // One run prints every link's target, in archive order.
  std::vector<std::string> args{tool, "x", "-so", "-spd", "--", archive};
  for (const auto& link : links) args.push_back(link.path);
  auto targets = capture(args);
  if (!targets) return std::nullopt;
  std::size_t offset = 0;
  for (auto& link : links) {
    if (offset + link.size > targets->size()) return std::nullopt;
    link.target = targets->substr(offset, link.size);
    offset += link.size;
    if (crc32(link.target) != link.crc) return std::nullopt;
  }
  if (offset != targets->size()) return std::nullopt;
  return links;
}

// Follows links the way path resolution does, component by component, and
// tells whether the link's final place stays inside the output folder.
class LinkResolver {
 public:
  LinkResolver(const std::vector<LinkEntry>& links, std::string out_dir)
      : out_dir_(std::move(out_dir)) {
    for (const auto& link : links) targets_[link.path] = link.target;
  }

  bool stays_inside(const LinkEntry& link) const {
    auto parts = split_path(link.path);
    std::deque<std::string> todo(parts.begin(), parts.end() - 1);
    if (!append_target(link.target, todo)) return false;
    std::vector<std::string> stack;
    int hops = 0;
    while (!todo.empty()) {
      std::string part = std::move(todo.front());
      todo.pop_front();
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (stack.empty()) return false;
        stack.pop_back();
        continue;
      }
      stack.push_back(part);
      auto next = link_at(join(stack));
      if (!next) continue;
      if (++hops > kMaxLinkHops) return false;
      stack.pop_back();
      std::deque<std::string> expanded;
      if (!append_target(*next, expanded)) return false;
      todo.insert(todo.begin(), expanded.begin(), expanded.end());
    }
    return true;
  }

 private:
  static bool append_target(const std::string& target, std::deque<std::string>& todo) {
    if (target.empty() || target.front() == '/' || target.find('\\') != std::string::npos ||
        target.find('\0') != std::string::npos)
      return false;
    for (auto& part : split_path(target)) todo.push_back(std::move(part));
    return true;
  }

  static std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
  }

  // The link at a relative path: one the archive makes, or one already on disk.
  std::optional<std::string> link_at(const std::string& relative) const {
    if (auto it = targets_.find(relative); it != targets_.end()) return it->second;
    std::string full = out_dir_ + "/" + relative;
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    std::array<char, PATH_MAX> buf;
    ssize_t n = ::readlink(full.c_str(), buf.data(), buf.size() - 1);
    if (n <= 0) return std::string("/");  // unreadable: treat as leaving
    return std::string(buf.data(), static_cast<std::size_t>(n));
  }

  std::string out_dir_;
  std::map<std::string, std::string> targets_;
};

bool links_stay_inside(const std::string& tool, const std::string& archive,
                       const std::string& out_dir) {
  auto links = read_links(tool, archive);
  if (!links) return false;
  LinkResolver resolver(*links, out_dir.empty() ? "." : out_dir);
  for (const auto& link : *links)
    if (!resolver.stays_inside(link)) return false;
  return true;
}

[[noreturn]] void run(const std::string& tool, const std::vector<std::string>& args) {
  std::vector<std::string> full{tool};
  full.insert(full.end(), args.begin(), args.end());
  auto argv = c_argv(full);
  ::execv(tool.c_str(), argv.data());
  std::fprintf(stderr, "7z: cannot run %s: %s\n", tool.c_str(), std::strerror(errno));
  std::exit(kFatalExitCode);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string tool = sibling_7zz();
  bool contract =
      args.size() == 4 && args[0] == "x" && args[1] == "-y" && args[3].rfind("-o", 0) == 0;
  if (!contract) run(tool, args);

  const std::string& archive = args[2];
  const std::string out_dir = args[3].substr(2);
  std::vector<std::string> extract{"x", "-y"};
  if (links_stay_inside(tool, archive, out_dir)) {
    extract.push_back("-snld20");
  } else {
    std::fprintf(stderr, "7z: extracting with the standard link checks\n");
  }
  // "--" keeps an archive name that starts with "-" from reading as a switch;
  // -spd keeps "*" and "?" in it literal.
  extract.push_back("-spd");
  extract.push_back(args[3]);
  extract.push_back("--");
  extract.push_back(archive);
  run(tool, extract);
}
