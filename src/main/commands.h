// The installer's windows and page commands, on top of the window shell.
//
// The dispatcher matches the six command names exactly, checks every
// argument (a JSON string under its exact key) before anything runs, and
// answers through the shell's Reply. `log`, `init`, `post_state_to_tracer` and
// `write_extra_app_info` run at once on the main thread; `install` and
// `quit_app` run as tasks and reach the windows only through Shell::post,
// Shell::exit and the application handle.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "main/app_handle.h"
#include "main/app_info.h"
#include "platform/shell.h"

namespace oi {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kTracerWindow = "TRACER_WINDOW";

// The main window: label "main", "index.html", the product name as title,
// 586 x 380, centred, fixed size, decorated, with the page bridge.
shell::WindowConfig main_window_config();

// The setup step: creates the hidden TRACER_WINDOW with "trace.html" (no
// bridge); a failure fails the start.
Result<void> create_tracer_window(shell::Shell& shell);

struct CommandOptions {
  // Runs the installation on the install task's thread; by default
  // oi::install with the build's settings.
  std::function<void(AppInfo, std::shared_ptr<AppHandle>)> install;
  // How long quit_app waits between closing the main window and the exit.
  std::chrono::milliseconds quit_delay{1500};
};

// The command handler to register with the shell.
shell::CommandHandler make_command_handler(CommandOptions options = {});

// `location.replace("<url>");` with the URL as an escaped string literal.
std::string tracer_navigation_script(std::string_view url);

}  // namespace oi
