// Process entry: log level from the command line, logging first, the page
// commands, the main window, the hidden tracking window, then the event loop
// until quit_app ends the process.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "main/commands.h"
#include "main/logging.h"
#include "platform/shell.h"
#include "platform/webkitgtk/gtk_shell.h"
#include "product_config.h"
#include "util/paths.h"

namespace oi {
// The page files compiled into the executable (generated at build time).
std::span<const shell::EmbeddedFile> page_files();
}  // namespace oi

namespace {

[[noreturn]] void fail_to_run(const std::string& message) {
  std::fprintf(stderr, "error while running the application: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::span<char*> args(argv, static_cast<std::size_t>(argc));
  bool debug = std::any_of(args.begin(), args.end(),
                           [](const char* arg) { return std::string_view(arg) == "--debug"; });

  oi::logging::Options options;
  options.level = debug ? oi::logging::Level::Debug : oi::logging::Level::Info;
  options.home = oi::get_home_path();
  options.bundle_identifier = std::string(oi::product::kBundleIdentifier);
  options.product_name = std::string(oi::product::kProductName);
  if (auto started = oi::logging::init(options); !started) fail_to_run(started.error().message);

  oi::shell::AppConfig config;
  config.windows.push_back(oi::main_window_config());
  config.files = oi::page_files();
  config.commands = oi::make_command_handler();
  config.setup = oi::create_tracer_window;

  auto status = oi::shell::gtk::run(std::move(config));
  if (!status) fail_to_run(status.error().message);
  // Installation tasks may still be running: end at once, as asked, without
  // tearing down what they use. Every log record is already flushed.
  std::fflush(stdout);
  std::_Exit(*status);
}
