// The shell's pieces that need no window: the JavaScript string escaper and
// the event queue (both checked by running their scripts in JavaScriptCore),
// the embedded page-file table, and the page commands against a fake shell.
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "main/commands.h"
#include "platform/shell.h"
#include "platform/webkitgtk/assets.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace oi::testing {
// The embedded-file table for the test page, which the page-file tests compare with the
// tests/shell/page folder on disk.
std::span<const shell::EmbeddedFile> shell_test_page();
}

// JavaScriptCore and the GLib type system keep allocations for the life of
// the process; the leak checker (sanitizer builds) is told to ignore them.
extern "C" const char* __lsan_default_suppressions() {
  // One "leak:" line per library; the sanitizer ignores any leak whose allocation stack passes
  // through one of them.
  return "leak:libjavascriptcoregtk-4.1.so\nleak:libgobject-2.0.so\nleak:libglib-2.0.so\n";
}

namespace {

using nlohmann::json;
using oi::Result;
using oi::shell::EmbeddedFile;

// Runs a script in a fresh JavaScriptCore context; the result as JSON text
// (the script must end with a JSON.stringify expression), or the exception.
std::string run_js(const std::string& script) {
  // One machine for the whole process, never destroyed: its teardown calls
  // into the C++ runtime in ways the undefined-behaviour checker misreads.
  static JSCVirtualMachine* machine = jsc_virtual_machine_new();
  // A new context per call, so globals one script sets, such as pwned, never carry over into the
  // next script.
  JSCContext* context = jsc_context_new_with_virtual_machine(machine);
  // A length of -1 reads the script up to its first NUL, so a raw NUL left in an escaped literal
  // would cut the script short and the JSON parse would fail.
  JSCValue* value = jsc_context_evaluate(context, script.c_str(), -1);
  std::string out;
  // The exception text starts with "exception: ", which is not JSON, so callers that parse the
  // result fail visibly.
  if (JSCException* exception = jsc_context_get_exception(context)) {
    out = std::string("exception: ") + jsc_exception_get_message(exception);
  } else {
    char* text = jsc_value_to_string(value);
    out = text;
    g_free(text);
  }
  g_object_unref(value);
  g_object_unref(context);
  return out;
}

// ---------------------------------------------------------------------------
// The escaper: every string that crosses into a script goes through it.

const std::vector<std::string> kHostileTexts = {
    "plain https://example.com/a?b=c&d=e",
    "it's",
    "a\"b",
    "\");globalThis.pwned=true;(\"",
    "');globalThis.pwned=true;('",
    "back\\slash\\",
    "\\\");globalThis.pwned=true;//",
    "line\nbreak\r\nand\ttab",
    "line\xE2\x80\xA8separator\xE2\x80\xA9paragraph",
    "</script><script>globalThis.pwned=true</script>",
    "`${globalThis.pwned=true}`",
    std::string("nul\0byte", 8),
    "\x01\x1F\x7F",
    "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
};

TEST(JsStringLiteral, EvaluatesBackToTheSameTextAndRunsNothing) {
  for (const auto& text : kHostileTexts) {
    std::string literal = oi::shell::js_string_literal(text);
    std::string script = "globalThis.pwned = false; var value = " + literal +
                         "; JSON.stringify({pwned: globalThis.pwned, value: value})";
    // Parsing without exceptions yields a discarded value instead of throwing, so a script that
    // threw fails this assertion with the literal shown.
    auto result = json::parse(run_js(script), nullptr, false);
    ASSERT_FALSE(result.is_discarded()) << literal;
    EXPECT_FALSE(result["pwned"].get<bool>()) << literal;
    // The round trip must give back the exact bytes, including the embedded NUL and the multi-byte
    // characters.
    EXPECT_EQ(result["value"].get<std::string>(), text) << literal;
  }
}

TEST(JsStringLiteral, CannotEndAScriptElementOrBreakALine) {
  for (const auto& text : kHostileTexts) {
    std::string literal = oi::shell::js_string_literal(text);
    // "</" inside an inline script element could close it, and raw line terminators would break a
    // one-line string literal.
    EXPECT_EQ(literal.find("</"), std::string::npos) << literal;
    EXPECT_EQ(literal.find('\n'), std::string::npos) << literal;
    EXPECT_EQ(literal.find('\r'), std::string::npos) << literal;
    EXPECT_EQ(literal.find("\xE2\x80\xA8"), std::string::npos) << literal;
    EXPECT_EQ(literal.find("\xE2\x80\xA9"), std::string::npos) << literal;
  }
}

TEST(JsStringLiteral, IsAlsoAJsonString) {
  for (const auto& text : kHostileTexts) {
    // A literal that parses as a JSON string proves the same text is valid both as script source
    // and as JSON.
    auto parsed = json::parse(oi::shell::js_string_literal(text), nullptr, false);
    ASSERT_TRUE(parsed.is_string()) << text;
    EXPECT_EQ(parsed.get<std::string>(), text);
  }
}

TEST(JsStringLiteral, ReplacesInvalidUtf8) {
  // The literal is split so the hex escape stops at 0xFF instead of taking the following 'b' as
  // another hex digit; each invalid byte, including the lone byte at the end, becomes one
  // replacement escape.
  EXPECT_EQ(oi::shell::js_string_literal("a\xFF"
                                         "b\xC3"),
            "\"a\\uFFFDb\\uFFFD\"");
  // One replacement escape per byte of the sequence, three in all.
  EXPECT_EQ(oi::shell::js_string_literal("\xED\xA0\x80"),  // an encoded surrogate
            "\"\\uFFFD\\uFFFD\\uFFFD\"");
}

TEST(TracerNavigation, NavigatesToExactlyTheUrlAndNothingElse) {
  for (const auto& url : kHostileTexts) {
    // location is shadowed by a stub whose replace records its argument, so the navigation is
    // captured instead of performed.
    std::string script =
        "globalThis.pwned = false; var calls = [];"
        "var location = {replace: function (u) { calls.push(u); }};" +
        oi::tracer_navigation_script(url) + "; JSON.stringify({pwned: globalThis.pwned, calls})";
    auto result = json::parse(run_js(script), nullptr, false);
    ASSERT_FALSE(result.is_discarded()) << url;
    EXPECT_FALSE(result["pwned"].get<bool>());
    // Exactly one navigation, to the unchanged url; injected code would either set pwned or add
    // calls.
    EXPECT_EQ(result["calls"], json::array({url}));
  }
}

// ---------------------------------------------------------------------------
// The event queue: one script per batch, every event in order.

std::string deliver_in_js(const std::string& batch_script) {
  // Defines the delivery hook the batch script calls, then returns every [name, payload] pair it
  // received as JSON text.
  return run_js(
      "var window = globalThis; var got = [];"
      "globalThis.__installerBridgeDeliver = function (batch) {"
      "  for (const [name, payload] of batch) got.push([name, payload]); };" +
      batch_script + "; JSON.stringify(got)");
}

TEST(EventQueue, BatchesEveryEventInOrderIntoOneScript) {
  oi::shell::EventQueue queue;
  // push returns true only for the first event after the queue was emptied, telling the caller to
  // schedule a flush; later pushes return false while that flush is pending.
  EXPECT_TRUE(queue.push("install_state_changed", R"({"state":"Parsing","role":null})"));
  // A name carrying a quote, a script-closing tag and a line separator must arrive unchanged, so
  // names are escaped, not spliced in raw.
  EXPECT_FALSE(queue.push("we\"ird</script>\xE2\x80\xA8name", R"({"s":"a\"b\\c\u2028"})"));
  EXPECT_FALSE(queue.push("install_finished", R"({"error":true,"message":"x"})"));
  auto delivered = json::parse(deliver_in_js(queue.take_script()));
  EXPECT_EQ(delivered, json::parse(R"([
    ["install_state_changed", {"state":"Parsing","role":null}],
    ["we\"ird</script>\u2028name", {"s":"a\"b\\c\u2028"}],
    ["install_finished", {"error":true,"message":"x"}]])"));

  // take_script empties the queue, so an immediate second take yields an empty script.
  EXPECT_EQ(queue.take_script(), "");
  EXPECT_TRUE(queue.push("next", "1")) << "the first event after a flush schedules a new one";
}

TEST(JsonCheck, AgreesWithAFullParserOnValidAndInvalidValues) {
  const std::vector<std::string> cases = {
      "null", "true", "false", "0", "-0", "1.5e10", "-12.25E-3", "\"\"", "[]", "{}",
      R"({"state":"Parsing","role":null,"progress":null,"total_bytes":null})",
      R"({"error":true,"message":"a \"b\" \\ c \/ \b\f\n\r\t \u00e9"})", " [1, [2, {\"a\": [3]}]] ",
      "\"caf\xC3\xA9 \xE2\x80\xA8\"",
      // Invalid:
      "", " ", "nul", "True", "01", "1.", ".5", "1e", "-", "+1", "0x10", "NaN", "[1,]", "[,1]",
      "{\"a\"}", "{\"a\":1,}", "{a:1}", "{'a':1}", "[1] [2]", "[1]]", "\"unterminated",
      "\"bad \\x escape\"", "\"short \\u12\"", "\"raw\nline\"", "\"bad \xFF byte\"",
      "1]);globalThis.pwned=true;([0", std::string("[1,\0]", 5)};
  for (const auto& text : cases) {
    // json::accept is the reference: the check must accept and reject exactly the same inputs,
    // including the NUL inside the last case.
    EXPECT_EQ(oi::shell::is_json_value(text), json::accept(text)) << text;
  }
  // Unlike the parser, the check refuses absurd nesting instead of recursing.
  EXPECT_TRUE(oi::shell::is_json_value(std::string(100, '[') + std::string(100, ']')));
  // 100 levels pass and 100000 fail, so a depth limit lies in between; its exact value is not
  // pinned here.
  EXPECT_FALSE(oi::shell::is_json_value(std::string(100000, '[') + std::string(100000, ']')));
}

TEST(EventQueue, DropsPayloadsThatAreNotJson) {
  oi::testing::LogCapture capture;
  oi::shell::EventQueue queue;
  // Spliced into a batch unchecked, this payload would close the array and run code.
  EXPECT_FALSE(queue.push("e", "1]);globalThis.pwned=true;([0"));
  EXPECT_FALSE(queue.push("e", ""));
  EXPECT_EQ(queue.take_script(), "");
  EXPECT_TRUE(capture.contains("event e dropped: payload is not JSON"));
}

TEST(EventQueue, KeepsEachProducersOrderAcrossThreads) {
  oi::shell::EventQueue queue;
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> producers;
  std::vector<std::string> scripts;
  std::atomic<bool> done{false};
  // The consumer takes scripts while the producers push, so batches split the stream at arbitrary
  // points; after done it takes one last script for anything pushed after its final pass.
  std::thread consumer([&] {
    while (!done) {
      if (auto script = queue.take_script(); !script.empty()) scripts.push_back(script);
    }
    scripts.push_back(queue.take_script());
  });
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&queue, t] {
      // Each payload carries its producer t and sequence i; events from different threads may
      // interleave, so order is checked per producer only.
      for (int i = 0; i < kEach; ++i) queue.push("e", json{{"t", t}, {"i", i}}.dump());
    });
  }
  for (auto& p : producers) p.join();
  done = true;
  consumer.join();

  // next[t] is the i expected next from producer t, so a lost, duplicated or reordered event fails
  // the comparison.
  std::vector<int> next(kThreads, 0);
  for (const auto& script : scripts) {
    if (script.empty()) continue;
    for (const auto& entry : json::parse(deliver_in_js(script))) {
      const json& payload = entry[1];
      int t = payload["t"].get<int>();
      EXPECT_EQ(payload["i"].get<int>(), next[t]);
      next[t] = payload["i"].get<int>() + 1;
    }
  }
  // Every producer must reach kEach = 2000, proving no event was lost, including from the final
  // batch.
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
}

// ---------------------------------------------------------------------------
// Page files.

TEST(PageFiles, TableHoldsExactlyTheFolderSortedByPath) {
  auto files = oi::testing::shell_test_page();
  std::set<std::string> expected;
  auto root = std::filesystem::path(OI_SOURCE_DIR) / "tests/shell/page";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      // Expected paths are root-relative with a leading slash and forward separators, e.g.
      // page/sub dir/a b.txt becomes "/sub dir/a b.txt".
      expected.insert("/" + std::filesystem::relative(entry.path(), root).generic_string());
    }
  }
  std::vector<std::string> paths;
  for (const auto& file : files) paths.emplace_back(file.path);
  // The table must be sorted by path as well as hold exactly the folder's set of files.
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), expected);

  for (const auto& file : files) {
    // Every entry must decompress to the bytes on disk; substr(1) drops the leading slash so the
    // path joins under root.
    auto bytes = oi::shell::decompress(file);
    ASSERT_TRUE(bytes) << file.path;
    EXPECT_EQ(*bytes, oi::testing::read_file(root / std::string(file.path.substr(1))));
  }
}

TEST(PageFiles, LooksUpDecodedPaths) {
  auto files = oi::testing::shell_test_page();
  // find_file takes already decoded paths, so "%20" is decoded first.
  auto path = oi::shell::percent_decode("/sub%20dir/a%20b.txt");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, "/sub dir/a b.txt");
  ASSERT_NE(oi::shell::find_file(files, *path), nullptr);
  // "/" resolves to the same entry as "/index.html"; a folder name, a path without a leading
  // slash, and a ".." path all find nothing.
  EXPECT_EQ(oi::shell::find_file(files, "/"), oi::shell::find_file(files, "/index.html"));
  EXPECT_EQ(oi::shell::find_file(files, "/sub dir"), nullptr);
  EXPECT_EQ(oi::shell::find_file(files, "index.html"), nullptr);
  EXPECT_EQ(oi::shell::find_file(files, "/../index.html"), nullptr);

  // "%2F" decodes to a slash and "%41" to "A"; a trailing '%', a single hex digit or non-hex
  // digits make decoding fail.
  EXPECT_EQ(*oi::shell::percent_decode("/a%2Fb%41"), "/a/bA");
  for (const char* bad : {"/a%", "/a%2", "/a%zz"}) {
    EXPECT_FALSE(oi::shell::percent_decode(bad)) << bad;
  }
}

TEST(PageFiles, MimeTypesByExtension) {
  const std::map<std::string, std::string> cases = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-DafYsrFn.js", "text/javascript; charset=utf-8"},
      {"/assets/index-HzD6fEM8.css", "text/css; charset=utf-8"},
      {"/blue/error.png", "image/png"},
      {"/logo.SVG", "image/svg+xml"},
      {"/font/Nunito Sans-Bold600.ttf", "font/ttf"},
      {"/font/x.woff2", "font/woff2"},
      {"/data.json", "application/json"},
      {"/no-extension", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"},
  };
  // Extensions match case-insensitively (".SVG"), and only the last path segment counts, so
  // "/dir.d/file" has no extension.
  for (const auto& [path, type] : cases) EXPECT_EQ(oi::shell::mime_type(path), type) << path;
}

// ---------------------------------------------------------------------------
// Page commands against a fake shell.

class FakeShell final : public oi::shell::Shell {
 public:
  // Records the window by label only; the rest of the config is ignored.
  Result<void> create_window(const oi::shell::WindowConfig& config) override {
    windows.insert(config.label);
    return {};
  }
  bool has_window(std::string_view label) const override {
    return windows.contains(std::string(label));
  }
  // Every close attempt is recorded, even for a label that is not open, which lets the quit test
  // count two closes.
  Result<void> close_window(std::string_view label) override {
    closed.emplace_back(label);
    if (!windows.erase(std::string(label))) return oi::fail("no window");
    return {};
  }
  Result<void> set_window_size(std::string_view, int, int) override { return {}; }
  // Scripts aimed at a window that is not open fail; successful ones are kept with their label for
  // assertions.
  Result<void> run_script(std::string_view label, std::string script) override {
    if (!has_window(label)) return oi::fail("no window");
    scripts.emplace_back(std::string(label), std::move(script));
    return {};
  }
  // Work is only queued, never run here, so nothing happens inside a command callback until
  // run_posted.
  void post(std::function<void()> work, std::chrono::milliseconds delay) override {
    posted.push_back({std::move(work), delay});
  }
  void emit(std::string_view, std::string) override {}
  void exit(int status) override { exits.push_back(status); }
  std::shared_ptr<oi::AppHandle> app_handle() override { return nullptr; }

  // Runs posted work in order (a main loop would, timers after their delay).
  void run_posted() {
    // Each item is removed before it runs, so work posted while running is appended and still runs
    // in this same call; delays records each item's delay in run order.
    while (!posted.empty()) {
      auto item = std::move(posted.front());
      posted.erase(posted.begin());
      delays.push_back(item.second);
      item.first();
    }
  }

  // Both windows start open.
  std::set<std::string> windows{"main", "TRACER_WINDOW"};
  std::vector<std::string> closed;
  std::vector<std::pair<std::string, std::string>> scripts;
  std::vector<std::pair<std::function<void()>, std::chrono::milliseconds>> posted;
  std::vector<std::chrono::milliseconds> delays;
  std::vector<int> exits;
};

class Commands : public ::testing::Test {
 protected:
  struct Outcome {
    bool replied = false;
    Result<std::string> result = std::string();
  };

  // The callback owns a shared Outcome so it stays valid however long the handler keeps it; the
  // returned copy shows only a reply made before handler returned.
  Outcome call(std::string_view command, const json& args) {
    auto outcome = std::make_shared<Outcome>();
    handler(shell, command, args.dump(), [outcome](Result<std::string> result) {
      EXPECT_FALSE(outcome->replied) << "replied twice";
      outcome->replied = true;
      outcome->result = std::move(result);
    });
    return *outcome;
  }

  std::mutex install_mutex;
  std::vector<oi::AppInfo> installs;
  FakeShell shell;
  // Installs are recorded under a mutex because the reply can come from another thread (the
  // install test waits on a future); quit_delay is the 1500 ms the quit test expects before each
  // exit.
  oi::shell::CommandHandler handler =
      oi::make_command_handler({.install =
                                    [this](oi::AppInfo info, std::shared_ptr<oi::AppHandle>) {
                                      std::lock_guard lock(install_mutex);
                                      installs.push_back(std::move(info));
                                    },
                                .quit_delay = std::chrono::milliseconds(1500)});
  oi::testing::LogCapture capture;
};

// Every string argument install needs; other tests remove or retype one at a time.
const json kInstallArgs = {{"name", "N"},     {"appId", "com.x"}, {"feedUrl", "https://f/l.yml"},
                           {"business", "b"}, {"product", "p"},   {"brand", "r"}};

TEST_F(Commands, UnknownNamesAreRejectedExactly) {
  // Names match exactly: other case, a trailing space, an empty name and similar names are all
  // unknown.
  for (const char* name : {"Log", "LOG", "log ", "", "install_app", "quit"}) {
    auto outcome = call(name, json::object());
    ASSERT_TRUE(outcome.replied);
    ASSERT_FALSE(outcome.result) << name;
    EXPECT_EQ(outcome.result.error().message, std::string("command ") + name + " not found");
  }
  // Rejecting an unknown command logs nothing.
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(Commands, MissingOrNonStringArgumentsRejectTheCallBeforeItRuns) {
  struct Case {
    std::string command;
    json args;
    std::string key;
  };
  json no_feed = kInstallArgs;
  no_feed.erase("feedUrl");
  json numeric_brand = kInstallArgs;
  numeric_brand["brand"] = 3;
  const std::vector<Case> cases = {
      {"install", no_feed, "feedUrl"},
      {"install", numeric_brand, "brand"},
      {"install", json::object(), "name"},
      {"log", json::object(), "message"},
      {"log", {{"message", nullptr}}, "message"},
      {"log", {{"Message", "x"}}, "message"},
      {"post_state_to_tracer", {{"url", json::array({"x"})}}, "url"},
      {"write_extra_app_info", {{"name", "N"}}, "info"},
      {"write_extra_app_info", {{"info", "{}"}}, "name"},
      {"log", json::array({"x"}), "message"},
  };
  for (const auto& c : cases) {
    auto outcome = call(c.command, c.args);
    ASSERT_TRUE(outcome.replied);
    ASSERT_FALSE(outcome.result) << c.command << " " << c.args;
    // The message's fixed prefix names the failing key and command; the text after ": " is not
    // checked.
    EXPECT_TRUE(outcome.result.error().message.starts_with("invalid args `" + c.key +
                                                           "` for command `" + c.command + "`: "))
        << outcome.result.error().message;
  }
  // A rejected call must leave no install, no script and no log record.
  EXPECT_TRUE(installs.empty());
  EXPECT_TRUE(shell.scripts.empty());
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(Commands, LogWritesTheMessageAsTheWholeRecord) {
  for (const std::string message : {"frontend init", "", "with {} braces and\nline"}) {
    capture.clear();
    auto outcome = call("log", {{"message", message}});
    ASSERT_TRUE(outcome.result);
    // Commands with nothing to return reply with the JSON text "null".
    EXPECT_EQ(*outcome.result, "null");
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, "INFO");
    EXPECT_EQ(records[0].target, "online_installer");
    EXPECT_EQ(records[0].message, message);
  }
}

TEST_F(Commands, InitRepliesWithTheTraceUrlAsCompactJsonText) {
  struct Case {
    std::optional<std::string> env;
    std::string expected;
  };
  // Unset, empty, or invalid UTF-8 all give an empty traceURL, while quotes and backslashes
  // survive the encoding.
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {"https://t.example/a\"b\\c", "https://t.example/a\"b\\c"},
      {"bad\xFFtext", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    if (c.env) {
      // The variable changes between cases and each result follows it, so init reads TRACE_URL on
      // every call.
      setenv("TRACE_URL", c.env->c_str(), 1);
    } else {
      unsetenv("TRACE_URL");
    }
    capture.clear();
    auto outcome = call("init", json::object());
    ASSERT_TRUE(outcome.result);
    // The reply is encoded twice: a JSON string whose content is compact JSON, hence no spaces or
    // newlines in text.
    json reply = json::parse(*outcome.result);  // a JSON string ...
    ASSERT_TRUE(reply.is_string());
    std::string text = reply.get<std::string>();
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;
    EXPECT_EQ(json::parse(text), (json{{"env", {{"traceURL", c.expected}}}}));  // ... of JSON
    EXPECT_TRUE(capture.contains("start init installer app, " + c.expected));
  }
  // Unset again so later tests see no TRACE_URL.
  unsetenv("TRACE_URL");
}

TEST_F(Commands, PostStateToTracerRunsOneNavigationScriptInTheTracer) {
  const std::string url = "https://t.example/it's?state=Downloading&nocache=1";
  auto outcome = call("post_state_to_tracer", {{"url", url}});
  ASSERT_TRUE(outcome.result);
  EXPECT_EQ(*outcome.result, "null");
  ASSERT_EQ(shell.scripts.size(), 1u);
  // The script goes only to the tracer window and is exactly what tracer_navigation_script builds
  // for the url.
  EXPECT_EQ(shell.scripts[0].first, "TRACER_WINDOW");
  EXPECT_EQ(shell.scripts[0].second, oi::tracer_navigation_script(url));
  EXPECT_TRUE(capture.contains("postStateToTracker " + url));
}

TEST_F(Commands, WriteExtraAppInfoWritesTheBytesOrNothing) {
  oi::testing::TempDir home("shell-home");
  // HOME is saved and pointed at a temporary folder so the command's data folder lies under it.
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", home.path().c_str(), 1);
  auto data_dir = home.path() / "Library/Application Support/Prod";
  std::filesystem::create_directories(data_dir);
  const std::string info = "{\"k\": \"v\xC3\xA9\"}";

  // An empty info succeeds without creating the file or logging.
  auto empty = call("write_extra_app_info", {{"name", "Prod"}, {"info", ""}});
  EXPECT_TRUE(empty.result);
  EXPECT_FALSE(std::filesystem::exists(data_dir / "app-extra-info.json"));
  EXPECT_TRUE(capture.records().empty());

  // The older, longer file shows that writing replaces the content entirely, leaving no tail.
  oi::testing::write_file(data_dir / "app-extra-info.json", "an older, longer file");
  auto written = call("write_extra_app_info", {{"name", "Prod"}, {"info", info}});
  ASSERT_TRUE(written.result);
  EXPECT_EQ(*written.result, "null");
  EXPECT_EQ(oi::testing::read_file(data_dir / "app-extra-info.json"), info);
  EXPECT_TRUE(capture.contains("write_extra_app_info " + info));

  // No data folder: nothing is created and the call still succeeds.
  auto missing = call("write_extra_app_info", {{"name", "Missing"}, {"info", info}});
  ASSERT_TRUE(missing.result);
  EXPECT_FALSE(std::filesystem::exists(home.path() / "Library/Application Support/Missing"));
  setenv("HOME", old_home.c_str(), 1);
}

TEST_F(Commands, InstallStartsATaskAndRepliesNullWhenItEnds) {
  auto replied = std::make_shared<std::promise<Result<std::string>>>();
  handler(shell, "install", kInstallArgs.dump(),
          [replied](Result<std::string> r) { replied->set_value(std::move(r)); });
  auto future = replied->get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto result = future.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "null");
  std::lock_guard lock(install_mutex);
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].name, "N");
  EXPECT_EQ(installs[0].appId, "com.x");
  EXPECT_EQ(installs[0].feedUrl, "https://f/l.yml");
  EXPECT_EQ(installs[0].business, "b");
  EXPECT_EQ(installs[0].product, "p");
  EXPECT_EQ(installs[0].brand, "r");
}

TEST_F(Commands, QuitAppClosesMainThenExitsZeroLaterAndNeverReplies) {
  // Each call acts on its own: two calls give two closes and two exits, and neither replies.
  auto first = call("quit_app", json::object());
  auto second = call("quit_app", json::object());
  EXPECT_FALSE(first.replied);
  EXPECT_FALSE(second.replied);
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"quit app", "quit app"}));
  EXPECT_TRUE(shell.exits.empty()) << "nothing happens inside the command callback";
  shell.run_posted();
  // The second close finds main already gone and fails, but is still recorded.
  EXPECT_EQ(shell.closed, (std::vector<std::string>{"main", "main"}));
  EXPECT_FALSE(shell.has_window("main"));
  EXPECT_EQ(shell.exits, (std::vector<int>{0, 0}));
  // Each call posts its close with no delay and its exit after the 1500 ms quit_delay at call
  // time, so the run order is 0, 1500, 0, 1500.
  EXPECT_EQ(shell.delays, (std::vector<std::chrono::milliseconds>{
                              std::chrono::milliseconds(0), std::chrono::milliseconds(1500),
                              std::chrono::milliseconds(0), std::chrono::milliseconds(1500)}));
}

TEST(Configuration, MainWindowAndTracer) {
  auto main = oi::main_window_config();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.title, "Quorvia Vexlo Video Downloader Installer");
  EXPECT_EQ(main.width, 586);
  EXPECT_EQ(main.height, 380);
  EXPECT_TRUE(main.centered);
  EXPECT_FALSE(main.resizable);
  EXPECT_TRUE(main.visible);
  EXPECT_TRUE(main.decorated);
  EXPECT_TRUE(main.bridge);

  FakeShell shell;
  // Cleared so the tracer window can only come from the call below.
  shell.windows.clear();
  ASSERT_TRUE(oi::create_tracer_window(shell));
  EXPECT_TRUE(shell.has_window("TRACER_WINDOW"));
}

}  // namespace
