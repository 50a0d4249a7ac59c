// The window shell: native windows hosting web pages, the page commands and
// the named events to the pages. The installer's code sees only this
// interface; each platform has its own implementation (src/platform/webkitgtk
// on Linux).
//
// Threads: the event loop and every window operation run on the main thread.
// post(), emit(), exit() and the Reply of a command may be called from any
// thread; they hand the work to the main thread and never wait for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "main/app_handle.h"

namespace oi::shell {

// One page file compiled into the executable, looked up by its absolute path
// inside the page folder ("/index.html", "/font/Nunito Sans-Bold600.ttf").
struct EmbeddedFile {
  std::string_view path;
  std::string_view brotli;  // the file's bytes, Brotli-compressed
  std::size_t size = 0;     // the size once decompressed
};

struct WindowConfig {
  std::string label;
  std::string page;  // a path of the embedded files, relative: "index.html"
  std::string title;
  int width = 800;  // inner size, logical pixels
  int height = 600;
  bool centered = false;
  bool resizable = true;
  bool visible = true;
  bool decorated = true;
  // Whether the page gets the page bridge (commands, events, its own window's
  // size and close request). Pages without it have no native API at all.
  bool bridge = false;
};

// The answer to one command: the JSON text of the reply value, or the error
// text that rejects the call. Call it once, from any thread; never calling it
// leaves the page's promise waiting.
using Reply = std::function<void(Result<std::string>)>;

class Shell;

// Called on the main thread for every command a page sends: the command name
// and the JSON text of its argument object.
using CommandHandler =
    std::function<void(Shell& shell, std::string_view command, std::string_view args_json, Reply)>;

class Shell {
 public:
  virtual ~Shell() = default;

  // Main thread only.
  virtual Result<void> create_window(const WindowConfig& config) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual Result<void> close_window(std::string_view label) = 0;
  virtual Result<void> set_window_size(std::string_view label, int width, int height) = 0;
  // Queues a script for evaluation in the window's page; does not wait for it.
  virtual Result<void> run_script(std::string_view label, std::string script) = 0;

  // Any thread. Runs work on the main thread on a later loop turn, after
  // delay; dropped once the shell is gone.
  virtual void post(std::function<void()> work,
                    std::chrono::milliseconds delay = std::chrono::milliseconds(0)) = 0;
  // Delivers a named event with a JSON payload to every page that has the
  // bridge, in emission order.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // Ends the event loop; run() then returns status.
  virtual void exit(int status) = 0;
  // The handle the installation code emits its events through; it outlives
  // the shell (events after the end of the loop are dropped).
  virtual std::shared_ptr<AppHandle> app_handle() = 0;
};

struct AppConfig {
  std::vector<WindowConfig> windows;  // created in this order before setup
  std::span<const EmbeddedFile> files;
  CommandHandler commands;
  // Runs once on the main thread after the configured windows exist; an
  // error fails the start.
  std::function<Result<void>(Shell&)> setup;
};

// Escapes text as a double-quoted JavaScript string literal that is safe to
// place inside any script: quotes, backslashes, line breaks, U+2028/U+2029,
// other control characters and "<" (so "</script>" cannot end a script
// element) are escaped; invalid UTF-8 becomes U+FFFD. The literal is also a
// valid JSON string.
std::string js_string_literal(std::string_view text);

// Whether text is exactly one JSON value (RFC 8259) in valid UTF-8.
bool is_json_value(std::string_view text);

// Events waiting for delivery, gathered from any thread and delivered in one
// script per main-loop turn: `window.__installerBridgeDeliver([[name,
// payload],...]);`, where the argument is plain JSON, so the page's engine can
// take its fast path for such scripts. push() reports whether the caller must
// schedule a flush (true for the first event since the last take).
class EventQueue {
 public:
  bool push(std::string_view event, std::string_view payload_json);
  // Moves the script for every queued event into script (false and empty if
  // none) and keeps script's old buffer for the next batch, so a steady
  // stream of batches does not allocate.
  bool take_script(std::string& script);
  std::string take_script();

 private:
  std::mutex mutex_;
  std::string pending_;  // the script so far, without its last "]);"
  bool scheduled_ = false;
};

// The name of the page-side function that receives event batches.
inline constexpr std::string_view kDeliverFunction = "__installerBridgeDeliver";

}  // namespace oi::shell
