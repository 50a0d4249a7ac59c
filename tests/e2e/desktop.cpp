/*
 * Provides the end-to-end desktop helpers through fork and exec. They cover an Xvfb server whose
 * display number comes back through a pipe, child processes whose output goes to files, and
 * short-lived tools (xdotool, import) run through run. Those tools find windows, click and take
 * screenshots. A child's exit status is collected lazily by running(), which wait() polls through
 * eventually. Screenshots are parsed from the binary PPM that import writes.
 */
#include "desktop.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "support/environment.h"
#include "support/temp_dir.h"

namespace oi::e2e {

namespace {

using namespace std::chrono_literals;

// Points into the strings' own buffers and ends with a null, as exec expects; the strings must
// outlive the result and stay unresized.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// An empty path opens /dev/null for writing; otherwise the file is created or truncated.
int open_or_null(const fs::path& path) {
  return ::open(path.empty() ? "/dev/null" : path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                0644);
}

}  // namespace

XServer::XServer() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The server writes the display number it chose to the descriptor given,
  // one without close-on-exec; everything the child needs is made before fork.
  int number_fd = ::dup(fds[1]);
  std::vector<std::string> argv{"Xvfb",      "-displayfd", std::to_string(number_fd),
                                "-screen",   "0",          "1024x768x24",
                                "-nolisten", "tcp"};
  auto args = c_strings(argv);
  pid_ = ::fork();
  if (pid_ == 0) {
    // Xvfb's own output is discarded.
    int null = open_or_null({});
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(number_fd);
  ::close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // Reads until a newline ends the number, until end of file, or until 10 s pass with no data; for
  // example 99 followed by a newline gives display :99.
  while (number.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
    char buffer[32];
    auto n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    number.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // No newline means Xvfb ended or never wrote its number.
  if (number.empty() || number.find('\n') == std::string::npos) {
    throw std::runtime_error("Xvfb did not start (package xvfb)");
  }
  // Drops the trailing newline.
  number.pop_back();
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
}

XServer::~XServer() {
  // SIGTERM, then waitpid, so no zombie is left behind.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const fs::path& output_dir)
    : out_(output_dir / "stdout.txt"), err_(output_dir / "stderr.txt") {
  // Built before fork, like the argument vectors, so the child only redirects and execs.
  std::vector<std::string> env_entries = oi::testing::environment_with(env);
  std::vector<std::string> args = argv;
  // A copy, because c_strings needs mutable strings.
  auto c_args = c_strings(args);
  auto c_env = c_strings(env_entries);

  pid_ = ::fork();
  // execve takes the path as given, with no PATH search, unlike the execvp used for Xvfb.
  if (pid_ == 0) {
    ::dup2(open_or_null(out_), 1);
    ::dup2(open_or_null(err_), 2);
    ::execve(c_args[0], c_args.data(), c_env.data());
    ::_exit(127);
  }
}

Child::~Child() {
  // Only a process not yet reaped is killed; SIGKILL gives it no chance to clean up.
  if (running()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool Child::running() {
  // Once status_ is set the child has been reaped, so waitpid is not called again for that pid.
  if (status_ || pid_ <= 0) return false;
  int status = 0;
  // WNOHANG returns 0 while the child runs; any result other than its pid counts as still running.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  // Exit code, or 128 plus the signal number; SIGKILL (9) gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

std::optional<int> Child::wait(std::chrono::seconds limit) {
  // eventually polls every 100 ms; status_ stays empty if the limit passes first.
  eventually([this] { return !running(); }, limit);
  return status_;
}

std::string Child::output() const {
  // Standard output first, then standard error, joined and not interleaved.
  return oi::testing::read_file(out_) + oi::testing::read_file(err_);
}

// Standard error is discarded. Output is read to end of file before waitpid, so a talkative
// program cannot block on a full pipe.
std::optional<std::string> run(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<std::string> args = argv;
  auto c_args = c_strings(args);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(open_or_null({}), 2);
    ::execvp(c_args[0], c_args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  // End of file comes only once every holder of the write end has closed it.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A signal or a non-zero exit both give none, dropping whatever was read.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

std::optional<Window> find_window(const std::string& title) {
  // The anchors make the pattern match the whole title only.
  auto ids = run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
  if (!ids || ids->empty()) return std::nullopt;
  Window window;
  // stoull reads the first id; any further matching windows are ignored.
  window.id = std::stoull(*ids);
  auto geometry = run({"xdotool", "getwindowgeometry", "--shell", std::to_string(window.id)});
  if (!geometry) return std::nullopt;
  std::istringstream lines(*geometry);
  // The --shell form prints KEY=value lines, and only X, Y, WIDTH and HEIGHT are used.
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto key = line.substr(0, eq);
    int value = std::atoi(line.c_str() + eq + 1);
    if (key == "X") window.x = value;
    if (key == "Y") window.y = value;
    if (key == "WIDTH") window.width = value;
    if (key == "HEIGHT") window.height = value;
  }
  return window;
}

bool click(const Window& window, int x, int y) {
  return run({"xdotool", "mousemove", "--window", std::to_string(window.id), std::to_string(x),
              std::to_string(y), "click", "1"})
      .has_value();
}

bool request_close(const Window& window) {
  // Opens its own display connection from DISPLAY and closes it before returning.
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = static_cast<::Window>(window.id);
  // The same client message a window manager sends when the close button is pressed.
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  Status sent = XSendEvent(display, static_cast<::Window>(window.id), False, NoEventMask, &event);
  // XSync flushes the event to the server before the connection closes.
  XSync(display, False);
  XCloseDisplay(display);
  return sent != 0;
}

std::optional<Screenshot> Screenshot::take(const fs::path& file) {
  fs::create_directories(file.parent_path());
  // One byte per channel, which is why maxval must be 255 below.
  if (!run({"import", "-window", "root", "-depth", "8", "ppm:" + file.string()}))
    return std::nullopt;
  const std::string data = oi::testing::read_file(file);
  // P6 header: magic, width, height, maximum value, one white-space byte.
  std::istringstream header(data);
  std::string magic;
  int maxval = 0;
  Screenshot shot;
  header >> magic >> shot.width_ >> shot.height_ >> maxval;
  if (magic != "P6" || maxval != 255 || !header) return std::nullopt;
  // tellg stands just after maxval; the + 1 skips the single white-space byte.
  auto offset = static_cast<std::size_t>(header.tellg()) + 1;
  shot.pixels_ = data.substr(offset);
  // A 1024 x 768 screen needs 1024 × 768 × 3 = 2359296 bytes.
  if (shot.pixels_.size() < static_cast<std::size_t>(shot.width_) * shot.height_ * 3) {
    return std::nullopt;
  }
  return shot;
}

Rgb Screenshot::at(int x, int y) const {
  // Points outside the picture give -1 for each channel, which no real pixel can match.
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return {-1, -1, -1};
  // Rows run top to bottom at three bytes per pixel; for example, (2, 1) on a width of 1024 starts
  // at (1024 + 2) × 3 = 3078.
  auto i = (static_cast<std::size_t>(y) * width_ + x) * 3;
  auto byte = [&](std::size_t k) {
    // Going through unsigned char makes bytes above 127 give 128 to 255 rather than negative
    // values.
    return static_cast<int>(static_cast<unsigned char>(pixels_[k]));
  };
  return {byte(i), byte(i + 1), byte(i + 2)};
}

}  // namespace oi::e2e
