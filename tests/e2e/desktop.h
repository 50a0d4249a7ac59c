// What the end-to-end tests do as the user and the desktop would: an Xvfb
// server of their own, child processes with a chosen environment, the
// installer's window found by its title, clicks (xdotool), the window
// manager's close request, and screenshots read back pixel by pixel.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace oi::e2e {

namespace fs = std::filesystem;

// Starts Xvfb on a display number it picks itself and points DISPLAY at it;
// the server ends with the object.
class XServer {
 public:
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

 private:
  pid_t pid_ = -1;
};

// A child process started with the environment of this process changed by
// `env` (an empty value removes the variable); its output goes to files.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const fs::path& output_dir);
  ~Child();  // kills the process if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // The exit status (128 + signal when killed), or none when the process did
  // not end within the limit, which only guards against a hung test.
  std::optional<int> wait(std::chrono::seconds limit);
  std::string output() const;  // standard output and standard error

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  fs::path out_, err_;
};

// Runs a program to its end; its standard output, or none when it failed.
std::optional<std::string> run(const std::vector<std::string>& argv);

// Polls until the condition holds or the limit passes.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

struct Rgb {
  int r = 0, g = 0, b = 0;
};

struct Window {
  std::uint64_t id = 0;
  int x = 0, y = 0, width = 0, height = 0;  // on the screen
};

// The visible window with exactly this title, with its geometry.
std::optional<Window> find_window(const std::string& title);
// A left click at a point of the window (window coordinates).
bool click(const Window& window, int x, int y);
// What the close button asks for: WM_DELETE_WINDOW through WM_PROTOCOLS.
bool request_close(const Window& window);

// A picture of the whole screen, saved as `file` (PPM) for a look by eye.
class Screenshot {
 public:
  static std::optional<Screenshot> take(const fs::path& file);
  Rgb at(int x, int y) const;

 private:
  int width_ = 0, height_ = 0;
  std::string pixels_;
};

}  // namespace oi::e2e
