// The shell in real WebKitGTK windows (under Xvfb): the installer's window
// configuration and page commands, driven by test pages (tests/shell/page)
// that report back through test-only commands of this file's own handler.
// Each test runs the shell once; CTest runs each test in a process of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "main/commands.h"
#include "main/events.h"
#include "platform/shell.h"
#include "platform/webkitgtk/assets.h"
#include "platform/webkitgtk/gtk_shell.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace oi::testing {
// Each test fills a PageRun with a page, a config and hooks, then runs the GTK shell until the
// page calls test_done, a hook calls exit, or the 90 second guard posted in setup fires. PageRun
// hands every product command to the real command handler and keeps the test_ names for itself, so
// a page can read its config and return one JSON result. Afterwards the test checks that result,
// the native GTK windows, the log lines captured by the Window fixture, the recorded installs and,
// where a TestServer is used, the requests it received.
std::span<const shell::EmbeddedFile> shell_test_page();
}

namespace {

using nlohmann::json;
using oi::Result;
using oi::shell::Reply;
using oi::shell::Shell;

// Commands with nothing to return reply with this JSON text, so the page's call resolves to null.
const Result<std::string> kNull = std::string("null");

// One run of the shell with a test page in the main window.
struct PageRun {
  std::string page;
  json config = json::object();  // the reply of test_config
  // Other test_ commands.
  std::function<void(Shell&, std::string_view, const json&, Reply)> on_test;
  // Called on test_done; the default ends the run with status 0.
  std::function<void(Shell&)> on_done;
  // Sees every product command after it was handed on.
  std::function<void(Shell&, std::string_view)> observe;
  // Parsed from the result text the page passes to test_done; stays empty when the page never
  // reported.
  std::optional<json> done;
  // Set by setup on the shell's thread and read by TestServer handlers on server threads, hence
  // atomic; null until setup has run.
  std::atomic<Shell*> shell{nullptr};

  std::mutex mutex;
  std::vector<oi::AppInfo> installs;

  // Builds the app from the product's main window config and command handler, adds the test
  // routing, and blocks in the GTK run until something calls exit; returns that exit status or the
  // run's error.
  Result<int> run(oi::CommandOptions options = {}) {
    // A caller-supplied install callback is kept; otherwise installs are recorded and finish at
    // once.
    if (!options.install) {
      options.install = [this](oi::AppInfo info, std::shared_ptr<oi::AppHandle> app) {
        {
          std::lock_guard lock(mutex);
          installs.push_back(info);
        }
        // The message holds a quote and a backslash, so the page's finished value shows whether
        // the text reached the page unchanged.
        app->emit(oi::kInstallFinished,
                  oi::to_json(oi::InstallResult{true, "a \"quoted\" \\ failure"}));
      };
    }
    oi::shell::AppConfig app;
    // Only the page differs from the product's main window, so the attributes the first test
    // checks are the installer's own.
    auto main = oi::main_window_config();
    main.page = page;
    app.windows.push_back(main);
    app.files = oi::testing::shell_test_page();
    auto product = oi::make_command_handler(std::move(options));
    app.commands = [this, product](Shell& shell, std::string_view command, std::string_view args,
                                   Reply reply) {
      // Product commands get the original reply object; observe runs only after the handler has
      // returned.
      if (!command.starts_with("test_")) {
        product(shell, command, args, std::move(reply));
        if (observe) observe(shell, command);
        return;
      }
      json values = json::parse(args);
      if (command == "test_config") return reply(config.dump());
      if (command == "test_done") {
        // result is itself JSON text inside the arguments, so it is parsed a second time.
        done = json::parse(values["result"].get<std::string>());
        // The page's call is answered before on_done or exit runs.
        reply(kNull);
        return on_done ? on_done(shell) : shell.exit(0);
      }
      // on_test receives the reply and must answer it itself.
      if (on_test) return on_test(shell, command, values, std::move(reply));
      // Any test_ command without a hook fails the page's call.
      reply(oi::fail("unexpected test command"));
    };
    app.setup = [this](Shell& s) -> Result<void> {
      // Published for TestServer handlers, which post to the shell only once this is non-null.
      shell = &s;
      // Only guards against a hung run; no assertion depends on time.
      s.post(
          [&s] {
            ADD_FAILURE() << "the test page did not finish";
            s.exit(99);
          },
          std::chrono::seconds(90));
      // The tracer window is created here, so every run has it; its result becomes setup's result.
      return oi::create_tracer_window(s);
    };
    return oi::shell::gtk::run(std::move(app));
  }
};

class Window : public ::testing::Test {
 protected:
  oi::testing::LogCapture capture{oi::logging::Level::Debug};
};

TEST_F(Window, MainWindowHasTheInstallersAttributesAndTheTracerIsHidden) {
  PageRun run;
  run.page = "index.html";
  struct Seen {
    std::string title;
    int width = 0, height = 0, x = 0, y = 0;
    // Each field starts at the opposite of what is expected, so a value that on_done never read
    // makes its expectation fail.
    gboolean resizable = TRUE, decorated = FALSE, main_visible = FALSE;
    bool tracer = false;
    gboolean tracer_visible = TRUE, tracer_mapped = TRUE;
    GdkRectangle screen{};
  } seen;
  // Replaces the default exit so the window state is read after the page has reported and while
  // the windows still exist.
  run.on_done = [&seen](Shell& shell) {
    GtkWindow* main = oi::shell::gtk::native_window(shell, "main");
    ASSERT_NE(main, nullptr);
    seen.title = gtk_window_get_title(main);
    gtk_window_get_size(main, &seen.width, &seen.height);
    seen.resizable = gtk_window_get_resizable(main);
    seen.decorated = gtk_window_get_decorated(main);
    seen.main_visible = gtk_widget_get_mapped(GTK_WIDGET(main));
    // Origin in screen coordinates, compared below with the geometry of the monitor that shows the
    // window.
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(main)), &seen.x, &seen.y);
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(main));
    gdk_monitor_get_geometry(
        gdk_display_get_monitor_at_window(display, gtk_widget_get_window(GTK_WIDGET(main))),
        &seen.screen);
    seen.tracer = shell.has_window("TRACER_WINDOW");
    // Without a native tracer window both flags keep TRUE and the checks below fail.
    if (GtkWindow* tracer = oi::shell::gtk::native_window(shell, "TRACER_WINDOW")) {
      seen.tracer_visible = gtk_widget_get_visible(GTK_WIDGET(tracer));
      seen.tracer_mapped = gtk_widget_get_mapped(GTK_WIDGET(tracer));
    }
    shell.exit(0);
  };
  auto status = run.run();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, 0);
  ASSERT_TRUE(run.done);
  EXPECT_EQ((*run.done)["bridge"], "object");

  EXPECT_EQ(seen.title, "Quorvia Vexlo Video Downloader Installer");
  EXPECT_EQ(seen.width, 586);
  EXPECT_EQ(seen.height, 380);
  EXPECT_FALSE(seen.resizable);
  EXPECT_TRUE(seen.decorated);
  EXPECT_TRUE(seen.main_visible);
  // Centered within a pixel: on a monitor at x 0 and 1280 wide the expected x is (1280 - 586) / 2
  // = 347.
  EXPECT_NEAR(seen.x, seen.screen.x + (seen.screen.width - 586) / 2, 1);
  EXPECT_NEAR(seen.y, seen.screen.y + (seen.screen.height - 380) / 2, 1);
  EXPECT_TRUE(seen.tracer);
  EXPECT_FALSE(seen.tracer_visible);
  EXPECT_FALSE(seen.tracer_mapped);
}

TEST_F(Window, PageCommandsReplyThroughTheBridge) {
  oi::testing::TempDir home("shell-home");
  // HOME points at a fresh folder, so files the commands write land inside it.
  setenv("HOME", home.path().c_str(), 1);
  // Only Extra exists beforehand; the checks below expect the extra file written there and no
  // Empty folder created.
  std::filesystem::create_directories(home.path() / "Library/Application Support/Extra");
  // The quotes check that the value reaches the page's init result and the log unchanged.
  const std::string trace_url = "https://t.example/track?\"quoted\"";
  setenv("TRACE_URL", trace_url.c_str(), 1);

  PageRun run;
  run.page = "commands.html";
  auto status = run.run();
  ASSERT_TRUE(status) << status.error().message;
  ASSERT_TRUE(run.done);
  const json& r = *run.done;
  // pageError is set when the page's own script failed, which would make the other keys
  // meaningless.
  ASSERT_FALSE(r.contains("pageError")) << r;

  EXPECT_EQ(r["log"], (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(r["logEmpty"], (json{{"ok", true}, {"value", nullptr}}));
  ASSERT_TRUE(r["init"]["ok"].get<bool>()) << r["init"];
  // init's value is JSON text, decoded again before comparing.
  EXPECT_EQ(json::parse(r["init"]["value"].get<std::string>()),
            (json{{"env", {{"traceURL", trace_url}}}}));
  // Command names are matched exactly: Log is not log.
  EXPECT_EQ(r["notFound"], (json{{"ok", false}, {"error", "command Log not found"}}));
  EXPECT_FALSE(r["missingFeed"]["ok"].get<bool>());
  // Only the start of these errors is fixed; the text after the colon is not compared.
  EXPECT_TRUE(r["missingFeed"]["error"].get<std::string>().starts_with(
      "invalid args `feedUrl` for command `install`: "))
      << r["missingFeed"];
  EXPECT_TRUE(r["notString"]["error"].get<std::string>().starts_with(
      "invalid args `message` for command `log`: "))
      << r["notString"];
  EXPECT_EQ(r["install"], (json{{"ok", true}, {"value", nullptr}}));
  // The finished event carries the payload emitted by the default install callback.
  EXPECT_EQ(r["finished"], (json{{"error", true}, {"message", "a \"quoted\" \\ failure"}}));
  EXPECT_EQ(r["extra"], (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(r["extraEmpty"], (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(r["tracer"], (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(r["file"], (json{{"status", 200},
                             {"type", "text/plain; charset=utf-8"},
                             {"text", "percent-decoded file\n"}}));
  EXPECT_NE(r["missingFile"], 200);

  EXPECT_EQ(
      oi::testing::read_file(home.path() / "Library/Application Support/Extra/app-extra-info.json"),
      "{\"k\":\"v\"}");
  EXPECT_FALSE(std::filesystem::exists(home.path() / "Library/Application Support/Empty"));
  EXPECT_TRUE(capture.contains("hello from the page"));
  // contains matches whole messages, so this passes only if an empty message was logged.
  EXPECT_TRUE(capture.contains(""));
  EXPECT_TRUE(capture.contains("start init installer app, " + trace_url));
  ASSERT_EQ(run.installs.size(), 1u) << "the call without feedUrl must not start";
  EXPECT_EQ(run.installs[0].feedUrl, "f");
  unsetenv("TRACE_URL");
}

TEST_F(Window, PostStateToTracerMakesTheTracerRequestExactlyThatUrl) {
  oi::testing::TestServer server;
  PageRun run;
  run.page = "tracer.html";
  // The apostrophe and the query must reach the server exactly as written.
  const std::string target = "/it's/track?state=Downloading&nocache=1";
  run.config["tracerUrl"] = server.url(target);
  server.handle("/it's/track", [&run](const oi::testing::Request&) {
    // Runs on a server thread, so the exit is posted to run on the shell's loop; the request was
    // recorded before this handler was called.
    if (Shell* shell = run.shell.load()) shell->post([shell] { shell->exit(0); });
    return oi::testing::Response{200, {{"Content-Type", "text/html"}}, "<p>tracked</p>"};
  });
  auto status = run.run();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, 0);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, target);
  EXPECT_TRUE(capture.contains("postStateToTracker " + server.url(target)));
}

// A page from elsewhere that tries every way into the native side, then
// reports what it saw.
const std::string kHostilePage = R"(<!doctype html><html><body><script>
const seen = { webkit: typeof window.webkit, bridge: typeof window.installerBridge };
const attempt = { kind: 'invoke', command: 'log', args: { message: 'HOSTILE' } };
try { window.webkit.messageHandlers.installer.postMessage(JSON.stringify(attempt)); }
catch (e) { seen.handler = 'unreachable'; }
try { window.installerBridge.invoke('log', { message: 'HOSTILE' }); }
catch (e) { seen.invoke = 'unreachable'; }
document.dispatchEvent(new CustomEvent('installer-bridge-request',
    { detail: JSON.stringify(Object.assign({ id: 1 }, attempt)) }));
try { window.parent.installerBridge.invoke('log', { message: 'HOSTILE' }); }
catch (e) { seen.parent = 'unreachable'; }
setTimeout(() => {
  fetch('/report?' + encodeURIComponent(JSON.stringify(seen)) + '&' + location.search.slice(1));
}, 300);
</script></body></html>)";

TEST_F(Window, AHostilePageInTheTracerCannotRunCommands) {
  oi::testing::TestServer server;
  server.serve("/hostile.html", kHostilePage, "text/html");
  PageRun run;
  run.page = "tracer.html";
  // The tracer loads the page from the server, which reports back through /report with from=tracer
  // in its query.
  run.config["tracerUrl"] = server.url("/hostile.html?from=tracer");
  server.handle("/report", [&run](const oi::testing::Request&) {
    // Leave time for anything the page sent to arrive before the run ends.
    if (Shell* shell = run.shell.load()) {
      shell->post([shell] { shell->exit(0); }, std::chrono::milliseconds(1000));
    }
    return oi::testing::Response{204, {}, ""};
  });
  auto status = run.run();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, 0);
  auto reports = server.requests_for("/report");
  ASSERT_EQ(reports.size(), 1u);
  auto query = reports[0].query;
  // encodeURIComponent escapes any & inside the JSON, so the first & separates the report from the
  // page's own query, from=tracer.
  auto decoded = oi::shell::percent_decode(query.substr(0, query.find('&')));
  ASSERT_TRUE(decoded);
  auto seen = json::parse(*decoded);
  // Neither the message handler nor the bridge was exposed to that page.
  EXPECT_EQ(seen["webkit"], "undefined") << seen;
  EXPECT_EQ(seen["bridge"], "undefined") << seen;
  // None of the four attempts reached the log command.
  EXPECT_FALSE(capture.contains("HOSTILE"));
  EXPECT_TRUE(run.installs.empty());
}

TEST_F(Window, FramesNavigationsAndPopupsStayOnOurOrigin) {
  oi::testing::TestServer server;
  server.serve("/hostile.html", kHostilePage, "text/html");
  PageRun run;
  run.page = "frames.html";
  // The page gets the server's base URL through test_config.
  run.config["server"] = server.base_url();
  auto status = run.run();
  ASSERT_TRUE(status) << status.error().message;
  ASSERT_TRUE(run.done);
  const json& r = *run.done;
  ASSERT_FALSE(r.contains("pageError")) << r;
  // Our own frame is not the top frame: no bridge, no message handler.
  EXPECT_EQ(r["child"]["bridge"], "undefined");
  EXPECT_EQ(r["child"]["webkit"], "undefined");
  EXPECT_TRUE(r["popup"].get<bool>());
  // The main window still shows the page it started with.
  EXPECT_EQ(r["stayed"], "installer://app/frames.html");
  // Nothing from another origin was even requested.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(capture.contains("HOSTILE"));
  // A fragment match, since the log message holds more than the URL.
  EXPECT_TRUE(capture.contains_fragment("refused to load " + server.base_url() +
                                        "/hostile.html?from=iframe"));
}

TEST_F(Window, EventsReachThePageInOrderWithTheirValues) {
  // Quotes, backslashes, a script end tag and non-ASCII bytes in both payload and event name
  // exercise the escaping into the page.
  const std::string text = "quote \" backslash \\ line\xE2\x80\xA8sep </script> \xC3\xA9";
  const std::string odd_name = "we\"ird'</script>\xE2\x80\xA9";
  constexpr int kEvents = 20000;
  PageRun run;
  run.page = "events.html";
  run.config = {{"events", kEvents}, {"text", text}, {"oddName", odd_name}};
  run.on_test = [&](Shell& shell, std::string_view command, const json&, Reply reply) {
    ASSERT_EQ(command, "test_emit");
    // Emits from a separate thread while the GTK loop runs: the odd name first, then every bench
    // event in order.
    std::thread([app = shell.app_handle(), text, odd_name] {
      app->emit(odd_name, R"({"x":1})");
      for (int i = 0; i < kEvents; ++i) app->emit("bench", json{{"i", i}, {"s", text}}.dump());
    }).detach();
    reply(kNull);
  };
  auto status = run.run();
  ASSERT_TRUE(status) << status.error().message;
  ASSERT_TRUE(run.done);
  // All 20000 arrived, the page counted no bad payload, and the last one it saw was 19999, the
  // last emitted.
  EXPECT_EQ((*run.done)["count"], kEvents);
  EXPECT_EQ((*run.done)["bad"], 0);
  EXPECT_EQ((*run.done)["last"], kEvents - 1);
  // The odd-named event arrived once with its payload intact.
  EXPECT_EQ((*run.done)["odd"], json::parse(R"([{"x":1}])"));
}

TEST_F(Window, ThePageSizesItsWindowAndDecidesOnCloseRequests) {
  PageRun run;
  run.page = "window.html";
  json size_args;
  std::pair<int, int> size{0, 0};
  std::vector<std::string> close_calls;
  bool open_at_second_request = false;
  run.on_test = [&](Shell& shell, std::string_view command, const json& args, Reply reply) {
    GtkWindow* main = oi::shell::gtk::native_window(shell, "main");
    if (command == "test_size") {
      size_args = args;
      // The window manager side of a resize is asynchronous: wait for it.
      auto poll = std::make_shared<std::function<void(int)>>();
      *poll = [&shell, &size, poll, reply](int tries) {
        GtkWindow* window = oi::shell::gtk::native_window(shell, "main");
        gtk_window_get_size(window, &size.first, &size.second);
        // Replies at 600x400 or after 200 tries 50 ms apart, about ten seconds; on timeout the
        // size check below fails.
        if ((size.first == 600 && size.second == 400) || tries == 0) return reply(kNull);
        shell.post([poll, tries] { (*poll)(tries - 1); }, std::chrono::milliseconds(50));
      };
      (*poll)(200);
      return;
    }
    ASSERT_EQ(command, "test_close");
    // The page passes its request count as a string.
    close_calls.push_back(args["requests"]);
    // At the second close request the window is still there, so the first one did not close it.
    if (close_calls.size() == 2) open_at_second_request = shell.has_window("main");
    reply(kNull);
    // Requests the next close from the shell's loop after this reply; the page decides what
    // happens to that request.
    shell.post([main] { gtk_window_close(main); });
  };
  auto status = run.run();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, 0) << "closing the last visible window ends the run";
  EXPECT_EQ(size_args["resized"], "ok");
  // A negative size is rejected with this exact message.
  EXPECT_EQ(size_args["invalid"], "invalid window size -1x5");
  EXPECT_EQ(size, std::make_pair(600, 400));
  // The first close request went to the page, which kept the window open;
  // without a handler the second one closed it.
  EXPECT_EQ(close_calls, (std::vector<std::string>{"0", "1"}));
  EXPECT_TRUE(open_at_second_request);
}

TEST_F(Window, QuitAppClosesTheMainWindowAndEndsTheRunWithStatusZero) {
  PageRun run;
  run.page = "quit.html";
  std::optional<bool> main_open_after_call;
  run.observe = [&](Shell& shell, std::string_view command) {
    // Runs after the work quit_app posted before it.
    if (command == "quit_app") shell.post([&] { main_open_after_call = shell.has_window("main"); });
  };
  auto status = run.run();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, 0);
  // false means the main window was gone when the posted check ran.
  EXPECT_EQ(main_open_after_call, false);
  EXPECT_TRUE(capture.contains("quit app"));
  EXPECT_TRUE(run.shell.load() != nullptr);
}

}  // namespace
