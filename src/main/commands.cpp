/*
 * Turns page commands from the window shell into work and answers. make_command_handler wraps a
 * Dispatcher that parses the JSON argument text, matches the command name, reads the command's
 * string arguments by key in a fixed order and hands them by position to the command's function,
 * which answers through the Reply. Quick commands answer at once, mostly with null. install moves
 * its reply into a detached task that answers once the installation returns, while quit_app
 * schedules the window close and the exit on the shell's loop. The file also builds the two window
 * configurations and the tracer navigation script.
 */
#include "main/commands.h"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "common/text.h"
#include "main/install.h"
#include "main/logging.h"
#include "main/settings.h"
#include "product_config.h"
#include "runtime/task.h"
#include "util/paths.h"

namespace oi {
namespace {

using nlohmann::json;
using shell::Reply;
using shell::Shell;

auto log() {
  return logging::get(logging::kMain);
}

// The answer of every command that has no result: the JSON text null, which the page reads as a
// null value.
const Result<std::string> kNull = std::string("null");

// Reads the string arguments of a command in order; the first missing or
// non-string one rejects the call.
Result<std::vector<std::string>> read_args(std::string_view command, const json& args,
                                           std::initializer_list<std::string_view> keys) {
  std::vector<std::string> values;
  // Values come back in key order and the commands read them as args[0], args[1] and so on, so a
  // key list and its command must stay in step. Anything that is not an object is reported as
  // missing its first key.
  for (auto key : keys) {
    auto it = args.is_object() ? args.find(key) : args.end();
    if (!args.is_object() || it == args.end()) {
      return fail(
          fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                      command, command, key));
    }
    if (!it->is_string()) {
      return fail(
          fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected a string",
                      key, command, it->type_name()));
    }
    values.push_back(it->get<std::string>());
  }
  return values;
}

Result<std::string> log_command(const std::vector<std::string>& args) {
  log()->info("{}", args[0]);
  return kNull;
}

Result<std::string> init_command() {
  const char* value = std::getenv("TRACE_URL");
  // A missing or non-UTF-8 TRACE_URL becomes an empty string instead of failing the command.
  std::string trace_url = value && text::is_utf8(value) ? value : "";
  log()->info("start init installer app, {}", trace_url);
  json document = {{"env", {{"traceURL", trace_url}}}};
  // The document is dumped twice, so the answer is a JSON string whose text is the document, e.g.
  // "{\"env\":{\"traceURL\":\"\"}}" when the variable is unset; the page has to parse that string
  // again.
  return json(document.dump()).dump();
}

Result<std::string> post_state_to_tracer(Shell& shell, const std::vector<std::string>& args) {
  const std::string& url = args[0];
  log()->info("postStateToTracker {}", url);
  // A script that cannot be queued is only logged; the page still gets null.
  if (auto queued = shell.run_script(kTracerWindow, tracer_navigation_script(url)); !queued) {
    log()->warn("postStateToTracker: {}", queued.error().message);
  }
  return kNull;
}

Result<std::string> write_extra_app_info(const std::vector<std::string>& args) {
  const std::string& name = args[0];
  const std::string& info = args[1];
  // An empty info writes nothing and leaves any earlier file in place; otherwise the file is
  // replaced whole, and nothing is written when the data folder cannot be found.
  if (info.empty()) return kNull;
  log()->info("write_extra_app_info {}", info);
  if (auto dir = get_appdata_dir(name)) {
    std::ofstream out(*dir / "app-extra-info.json", std::ios::binary | std::ios::trunc);
    out.write(info.data(), static_cast<std::streamsize>(info.size()));
  }
  return kNull;
}

// The wait runs as a main-loop timer, so the loop keeps serving the page and
// nothing outlives the shell.
// The reply is held, never answered, until the process ends.
void quit_app(Shell& shell, std::chrono::milliseconds delay, Reply reply) {
  log()->info("quit app");
  // The close is posted without a delay, so it runs before the timed exit.
  shell.post([&shell] { (void)shell.close_window(kMainWindow); });
  shell.post([&shell, reply = std::move(reply)] { shell.exit(0); }, delay);
}

void install_command(Shell& shell, const CommandOptions& options, std::vector<std::string> args,
                     Reply reply) {
  // The arguments arrive in the dispatcher's key order, which is also the field order of AppInfo.
  AppInfo info{std::move(args[0]), std::move(args[1]), std::move(args[2]),
               std::move(args[3]), std::move(args[4]), std::move(args[5])};
  // The task is detached, so the handler returns at once and the page gets its answer only when
  // install returns.
  runtime::spawn([install = options.install, app = shell.app_handle(), info = std::move(info),
                  reply = std::move(reply)]() mutable {
    install(std::move(info), std::move(app));
    reply(kNull);
  }).detach();
}

class Dispatcher {
 public:
  explicit Dispatcher(CommandOptions options) : options_(std::move(options)) {
    // A caller-supplied install is kept; an empty one falls back to the real installation with the
    // build's default settings.
    if (!options_.install) {
      options_.install = [](AppInfo info, std::shared_ptr<AppHandle> app) {
        oi::install(std::move(info), std::move(app), default_settings());
      };
    }
  }

  void operator()(Shell& shell, std::string_view command, std::string_view args_json,
                  Reply reply) const {
    json args = json::parse(args_json, nullptr, false);
    // Argument text that does not parse becomes an empty object, so it fails as a missing key
    // instead of a parse error, and commands that take no arguments ignore it.
    if (args.is_discarded()) args = json::object();

    if (command == "log") {
      return run_now(reply, read_args(command, args, {"message"}), log_command);
    }
    if (command == "init") return reply(init_command());
    if (command == "post_state_to_tracer") {
      return run_now(reply, read_args(command, args, {"url"}),
                     [&shell](const auto& values) { return post_state_to_tracer(shell, values); });
    }
    if (command == "write_extra_app_info") {
      return run_now(reply, read_args(command, args, {"name", "info"}), write_extra_app_info);
    }
    if (command == "quit_app") return quit_app(shell, options_.quit_delay, std::move(reply));
    if (command == "install") {
      auto values =
          read_args(command, args, {"name", "appId", "feedUrl", "business", "product", "brand"});
      // All six arguments are checked before the task starts, so a bad call installs nothing.
      if (!values) return reply(fail(values.error()));
      return install_command(shell, options_, std::move(*values), std::move(reply));
    }
    reply(fail(fmt::format("command {} not found", command)));
  }

 private:
  template <class F>
  static void run_now(const Reply& reply, const Result<std::vector<std::string>>& args, F&& run) {
    // A rejected argument list is answered with its error, and the command does not run.
    if (!args) return reply(fail(args.error()));
    reply(run(*args));
  }

  CommandOptions options_;
};

}  // namespace

shell::WindowConfig main_window_config() {
  shell::WindowConfig config;
  config.label = std::string(kMainWindow);
  config.page = "index.html";
  config.title = std::string(product::kProductName);
  config.width = 586;
  config.height = 380;
  config.centered = true;
  config.resizable = false;
  config.visible = true;
  config.decorated = true;
  config.bridge = true;
  return config;
}

Result<void> create_tracer_window(shell::Shell& shell) {
  shell::WindowConfig config;
  config.label = std::string(kTracerWindow);
  config.page = "trace.html";
  config.title = std::string(kTracerWindow);
  config.visible = false;
  config.bridge = false;
  return shell.create_window(config);
}

shell::CommandHandler make_command_handler(CommandOptions options) {
  return Dispatcher(std::move(options));
}

std::string tracer_navigation_script(std::string_view url) {
  return "location.replace(" + shell::js_string_literal(url) + ");";
}

}  // namespace oi
