/*
 * Implements the window shell on GTK and WebKitGTK. run() registers the embedded files under
 * kScheme on an ephemeral web context, creates the configured windows, runs setup and then the
 * GLib main loop until exit(). Each window owns a web view with its own content manager; bridge
 * windows also get the injected scripts, a message handler whose messages handle_message() turns
 * into commands, size changes and close interception, and a navigation filter limited to the app's
 * origin. Work from other threads reaches the main thread only through post_to_main(), used by
 * post(), event flushes and command replies. The shell owns the context, the loop and every
 * Window.
 */
#include "platform/webkitgtk/gtk_shell.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "main/logging.h"
#include "platform/webkitgtk/assets.h"
#include "platform/webkitgtk/bridge_script.h"

namespace oi::shell::gtk {
namespace {

auto log() {
  return logging::get(logging::kWebView);
}

// ---------------------------------------------------------------------------
// Handing work to the main thread. Always deferred to a later loop turn, from
// any thread, including the main thread itself.

using Work = std::function<void()>;

// One-shot source callback: G_SOURCE_REMOVE detaches the source after a single run, and GLib then
// calls delete_work on the heap copy.
gboolean run_work(gpointer data) {
  (*static_cast<Work*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_work(gpointer data) {
  delete static_cast<Work*>(data);
}

// Each call heap-allocates its own Work and attaches a source to the default main context, which
// GLib permits from any thread. G_PRIORITY_DEFAULT lets the work run among ordinary events instead
// of waiting for the loop to go idle. A delay of 10 ms becomes a 10 ms timeout; zero or a negative
// delay becomes an idle source.
void post_to_main(Work work, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  if (delay.count() > 0) {
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_work,
                       new Work(std::move(work)), delete_work);
  } else {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_work, new Work(std::move(work)), delete_work);
  }
}

// ---------------------------------------------------------------------------
// GLib, GTK and WebKit messages into our log.

GLogWriterOutput write_glib_record(GLogLevelFlags level, const GLogField* fields, gsize count,
                                   gpointer) {
  // Only the MESSAGE and GLIB_DOMAIN fields are kept; a negative length means a nul-terminated
  // value. E.g. domain "Gtk" and message "x" are logged as "Gtk: x" at the level mapped below.
  std::string_view domain;
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    std::string_view key = fields[i].key;
    if (fields[i].length < 0 && fields[i].value == nullptr) continue;
    std::string_view value =
        fields[i].length < 0
            ? std::string_view(static_cast<const char*>(fields[i].value))
            : std::string_view(static_cast<const char*>(fields[i].value), fields[i].length);
    if (key == "MESSAGE") message = value;
    if (key == "GLIB_DOMAIN") domain = value;
  }
  auto logger = log();
  auto text = domain.empty() ? std::string(message) : fmt::format("{}: {}", domain, message);
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    logger->error("{}", text);
  } else if (level & G_LOG_LEVEL_WARNING) {
    logger->warn("{}", text);
  } else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) {
    logger->info("{}", text);
  } else {
    logger->debug("{}", text);
  }
  // Handled, so GLib writes nothing of its own.
  return G_LOG_WRITER_HANDLED;
}

// GLib accepts a writer function only once per process, hence call_once if run() is entered again.
void route_glib_messages() {
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(write_glib_record, nullptr, nullptr); });
}

// ---------------------------------------------------------------------------
// The embedded page files over installer://app/.

struct Origin {
  std::string scheme;
  std::string host;
  std::string path;  // still percent-encoded
};

// G_URI_FLAGS_ENCODED keeps the path percent-encoded; an unparsable URI yields empty fields, which
// no caller's comparison accepts.
Origin parse_uri(const char* uri) {
  Origin origin;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  if (!parsed) return origin;
  if (const char* s = g_uri_get_scheme(parsed)) origin.scheme = s;
  if (const char* h = g_uri_get_host(parsed)) origin.host = h;
  if (const char* p = g_uri_get_path(parsed)) origin.path = p;
  g_uri_unref(parsed);
  return origin;
}

// Accepts about:blank, about:srcdoc and any URI whose scheme is kScheme with host app; a null URI
// is refused.
bool is_own_origin(const char* uri) {
  if (!uri) return false;
  std::string_view text = uri;
  if (text == "about:blank" || text == "about:srcdoc") return true;
  auto origin = parse_uri(uri);
  return origin.scheme == kScheme && origin.host == "app";
}

void finish_not_found(WebKitURISchemeRequest* request, const std::string& uri) {
  log()->debug("no page file for {}", uri);
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// data is the span run() allocated for this scheme. The path is decoded before lookup, so
// "/font/Nunito%20Sans-Bold600.ttf" finds "/font/Nunito Sans-Bold600.ttf". Another host, a bad
// escape, a missing entry or a failed decompression all finish as not found.
void serve_page_file(WebKitURISchemeRequest* request, gpointer data) {
  auto files = *static_cast<std::span<const EmbeddedFile>*>(data);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  auto origin = parse_uri(uri.c_str());
  auto path = percent_decode(origin.path);
  const EmbeddedFile* file = nullptr;
  if (origin.host == "app" && path) file = find_file(files, *path);
  if (!file) return finish_not_found(request, uri);
  auto bytes = decompress(*file);
  if (!bytes) {
    log()->error("{}", bytes.error().message);
    return finish_not_found(request, uri);
  }
  // The decompressed string moves to the heap and GBytes wraps it without copying; its free
  // function deletes the string when the last reference to the bytes goes.
  auto* owned = new std::string(std::move(*bytes));
  GBytes* body = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  std::string type(mime_type(file->path));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type.c_str());
  soup_message_headers_replace(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes them
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Only this function's own references are dropped here.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

// ---------------------------------------------------------------------------
// Replies to page commands. The WebKit reply object and its script context
// are used and released on the main thread only; the Reply itself may be
// called (and dropped) on any thread.

struct PendingReply {
  // Holds its own references to the reply and to the JSC context, released by the destructor on
  // the main thread.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // Only the first answer reaches the page; later calls return at once.
  bool answered = false;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  // The last owner may be dropped on any thread, so the unrefs are posted; the lambda copies both
  // pointers because this object is gone when it runs.
  ~PendingReply() {
    post_to_main([r = reply, c = context] {
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }

  // A success value is JSON text returned as a JavaScript string, which the page script parses; an
  // error rejects the page's promise with its message.
  void answer(const Result<std::string>& result) {
    if (answered) return;
    answered = true;
    if (result) {
      JSCValue* value = jsc_value_new_string(context, result->c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply, result.error().message.c_str());
    }
  }
};

// The PendingReply is shared by the returned Reply and by every answer it posts, so it lives until
// both are finished; the answer itself runs on the main thread.
Reply make_reply(WebKitScriptMessageReply* reply, JSCValue* message) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  return [pending](Result<std::string> result) {
    post_to_main([pending, result = std::move(result)] { pending->answer(result); });
  };
}

// ---------------------------------------------------------------------------

class GtkShell;

// Event delivery, shared with the installation code through app_handle():
// emit() queues from any thread and schedules at most one flush per
// main-loop turn; the flush runs one script per bridge window.
class EventHub final : public AppHandle, public std::enable_shared_from_this<EventHub> {
 public:
  // push() is true only for the first event since the last take, so a burst of emits posts one
  // flush. The flush holds a shared reference, so the hub outlives the shell until that flush has
  // run.
  void emit(std::string_view event, std::string payload_json) override {
    if (queue_.push(event, std::move(payload_json))) {
      auto self = shared_from_this();
      post_to_main([self] { self->flush(); });
    }
  }
  void attach(GtkShell* shell) { shell_ = shell; }  // main thread
  // Called from the shell's destructor so a flush posted earlier finds no shell.
  void detach() { shell_ = nullptr; }

 private:
  void flush();

  EventQueue queue_;
  std::string script_;         // main thread: the batch being delivered
  GtkShell* shell_ = nullptr;  // read and written on the main thread only
};

class GtkShell final : public Shell {
 public:
  // Takes over the caller's reference to the context; the loop runs on the default main context,
  // the one post_to_main targets.
  GtkShell(WebKitWebContext* context, CommandHandler commands)
      : context_(context), commands_(std::move(commands)), hub_(std::make_shared<EventHub>()) {
    loop_ = g_main_loop_new(nullptr, FALSE);
    hub_->attach(this);
  }
  // The hub forgets the shell and alive_ turns false before any window goes, so no flush or posted
  // work reaches the shell during teardown; the views are destroyed before the context they use is
  // released.
  ~GtkShell() override {
    hub_->detach();
    *alive_ = false;
    destroy_all_windows();
    g_main_loop_unref(loop_);
    g_object_unref(context_);
  }
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  Result<void> create_window(const WindowConfig& config) override;

  bool has_window(std::string_view label) const override { return find(label) != nullptr; }

  Result<void> close_window(std::string_view label) override {
    auto* window = find(label);
    if (!window) return fail(fmt::format("window {} not found", label));
    gtk_widget_destroy(window->window);  // "destroy" removes the entry
    return {};
  }

  Result<void> set_window_size(std::string_view label, int width, int height) override {
    auto* window = find(label);
    if (!window) return fail(fmt::format("window {} not found", label));
    // Both sides must lie in 1..16384: 800x600 passes, while 0x600 or 20000x600 fails before
    // anything changes.
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384) {
      return fail(fmt::format("invalid window size {}x{}", width, height));
    }
    apply_size(*window, width, height);
    return {};
  }

  Result<void> run_script(std::string_view label, std::string script) override {
    auto* window = find(label);
    if (!window) return fail(fmt::format("window {} not found", label));
    evaluate(window->view, script);
    return {};
  }

  void post(std::function<void()> work, std::chrono::milliseconds delay) override {
    // Once the shell is destroyed or has set the flag false, the work is skipped, though still
    // freed on the main thread.
    std::weak_ptr<bool> alive = alive_;
    post_to_main(
        [alive, work = std::move(work)] {
          if (auto flag = alive.lock(); flag && *flag) work();
        },
        delay);
  }

  void emit(std::string_view event, std::string payload_json) override {
    hub_->emit(event, std::move(payload_json));
  }

  void exit(int status) override {
    // Only the first call counts; a later exit() neither changes the status nor quits again.
    if (exiting_.exchange(true)) return;
    status_ = status;
    g_main_loop_quit(loop_);  // safe from any thread
  }

  std::shared_ptr<AppHandle> app_handle() override { return hub_; }

  int run_loop() {
    // A quit issued before the loop runs would be lost, so an exit() during window creation or
    // setup returns its status without entering the loop.
    if (!exiting_) g_main_loop_run(loop_);
    return status_;
  }

  // Only bridge windows define the delivery function, so the others are skipped.
  void deliver_events(const std::string& script) {
    for (auto& [label, window] : windows_) {
      if (window->bridge) evaluate(window->view, script);
    }
  }

  // Each destroy runs on_destroy, which erases that entry, so the loop takes the current first
  // entry each time instead of iterating.
  void destroy_all_windows() {
    while (!windows_.empty()) gtk_widget_destroy(windows_.begin()->second->window);
  }

  GtkWindow* native(std::string_view label) {
    auto* window = find(label);
    return window ? GTK_WINDOW(window->window) : nullptr;
  }
  WebKitWebView* view(std::string_view label) {
    auto* window = find(label);
    return window ? window->view : nullptr;
  }

 private:
  struct Window {
    GtkShell* shell = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    bool bridge = false;
    bool resizable = true;
    bool intercept_close = false;
    bool closed_by_user = false;
  };

  // std::less<> in windows_ allows this lookup by string_view without building a string.
  Window* find(std::string_view label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }

  // No world name, so the script runs in the page's own world, where kPageScript defined its entry
  // points; no callback, so nothing waits for the result.
  static void evaluate(WebKitWebView* view, const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  static void apply_size(Window& window, int width, int height) {
    // A window that cannot be resized takes the size its content asks for.
    if (!window.resizable) gtk_widget_set_size_request(GTK_WIDGET(window.view), width, height);
    gtk_window_resize(GTK_WINDOW(window.window), width, height);
  }

  WebKitUserContentManager* bridge_content(Window& window);
  void handle_message(Window& window, JSCValue* message, WebKitScriptMessageReply* reply);

  // Returning TRUE marks the message handled; handle_message makes a Reply on every path.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->shell->handle_message(*window, message, reply);
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);

  // While the page intercepts closing, its close handlers run and TRUE stops GTK from destroying
  // the window. Otherwise the window closes, and closed_by_user tells on_destroy the request came
  // from the window manager.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (window->intercept_close) {
      evaluate(window->view, kCloseRequestedScript);
      return TRUE;
    }
    window->closed_by_user = true;
    return FALSE;
  }

  // Everything needed after the erase is copied first, because erasing frees the Window.
  // Disconnecting by data keeps further messages from the content manager away from the freed
  // Window.
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    GtkShell* shell = window->shell;
    bool by_user = window->closed_by_user;
    if (window->content) {
      g_signal_handlers_disconnect_by_data(window->content, window);
      g_object_unref(window->content);
    }
    std::string label = window->label;
    shell->windows_.erase(label);  // frees *window
    // Closing the last visible window from its title bar (before the page
    // took over the close request) ends the application: nothing else could.
    if (by_user && !shell->any_visible_window()) shell->exit(0);
  }

  bool any_visible_window() const {
    for (const auto& [label, window] : windows_) {
      if (gtk_widget_get_visible(window->window)) return true;
    }
    return false;
  }

  WebKitWebContext* context_;
  CommandHandler commands_;
  std::shared_ptr<EventHub> hub_;
  // Keyed by label; each Window sits on the heap, so the pointer given to its signal handlers
  // stays valid while the map changes.
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  GMainLoop* loop_ = nullptr;
  std::atomic<bool> exiting_{false};
  std::atomic<int> status_{0};
  // Liveness token checked by work from post(): false or gone once the shell is destroyed.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

void EventHub::flush() {
  // The queue is taken even without a shell, so it empties and the next push schedules a flush
  // again.
  if (queue_.take_script(script_) && shell_) shell_->deliver_events(script_);
}

WebKitUserContentManager* GtkShell::bridge_content(Window& window) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const char* allow[] = {"installer://app/*", nullptr};
  WebKitUserScript* page =
      webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  WebKitUserScript* relay = webkit_user_script_new_for_world(
      kRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr);
  webkit_user_content_manager_add_script(content, page);
  webkit_user_content_manager_add_script(content, relay);
  webkit_user_script_unref(page);
  webkit_user_script_unref(relay);
  std::string signal = std::string("script-message-with-reply-received::") + kMessageHandler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), &window);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                         kBridgeWorld);
  return content;
}

Result<void> GtkShell::create_window(const WindowConfig& config) {
  // The label must be non-empty and unused; failing either creates nothing.
  if (config.label.empty()) return fail("a window needs a label");
  if (has_window(config.label)) return fail(fmt::format("window {} already exists", config.label));

  auto window = std::make_unique<Window>();
  window->shell = this;
  window->label = config.label;
  window->bridge = config.bridge;
  window->resizable = config.resizable;
  // Every window has a content manager of its own: a page without the bridge
  // has no message handler at all, and no view shares the bridge's.
  window->content = config.bridge ? bridge_content(*window) : webkit_user_content_manager_new();

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                              "user-content-manager", window->content, "settings",
                                              settings, nullptr));
  g_object_unref(settings);
  // Only bridge windows have their navigation limited to the app's origin.
  if (config.bridge) {
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(on_decide_policy), window.get());
  }

  window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* native = GTK_WINDOW(window->window);
  gtk_window_set_title(native, config.title.c_str());
  gtk_window_set_default_size(native, config.width, config.height);
  gtk_window_set_resizable(native, config.resizable);
  gtk_window_set_decorated(native, config.decorated);
  if (config.centered) gtk_window_set_position(native, GTK_WIN_POS_CENTER);
  if (!config.resizable) {
    gtk_widget_set_size_request(GTK_WIDGET(window->view), config.width, config.height);
  }
  gtk_container_add(GTK_CONTAINER(native), GTK_WIDGET(window->view));
  gtk_widget_show(GTK_WIDGET(window->view));
  g_signal_connect(window->window, "delete-event", G_CALLBACK(on_delete), window.get());
  g_signal_connect(window->window, "destroy", G_CALLBACK(on_destroy), window.get());

  // E.g. page "index.html" loads kOrigin followed by "/index.html", served by serve_page_file.
  std::string uri = fmt::format("{}/{}", kOrigin, config.page);
  webkit_web_view_load_uri(window->view, uri.c_str());
  if (config.visible) gtk_widget_show(window->window);
  log()->debug("window {} created with {}", config.label, uri);
  // The unique_ptr moves into the map, but the Window keeps its address, which the connected
  // handlers rely on.
  windows_.emplace(config.label, std::move(window));
  return {};
}

// Navigations are checked by request URI and responses by response URI; new windows and any other
// decision type are refused. FALSE hands an own-origin URI to WebKit's default handling, while a
// foreign or missing URI is ignored and logged.
gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer data) {
  auto* window = static_cast<Window*>(data);
  const char* uri = nullptr;
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      break;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      log()->warn("window {}: new window refused", window->label);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      uri = webkit_uri_response_get_uri(
          webkit_response_policy_decision_get_response(WEBKIT_RESPONSE_POLICY_DECISION(decision)));
      break;
    default:
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
  if (is_own_origin(uri)) return FALSE;  // WebKit's default handling
  log()->warn("window {}: refused to load {}", window->label, uri ? uri : "(none)");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkShell::handle_message(Window& window, JSCValue* message, WebKitScriptMessageReply* reply) {
  // Made first so every path, malformed input included, settles the page's promise.
  Reply respond = make_reply(reply, message);
  // The relay posts the request's detail, a JSON string; anything else is malformed.
  if (!jsc_value_is_string(message)) return respond(fail("malformed bridge message"));
  char* text = jsc_value_to_string(message);
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  g_free(text);
  if (parsed.is_discarded() || !parsed.is_object())
    return respond(fail("malformed bridge message"));
  std::string kind = parsed.value("kind", "");

  if (kind == "invoke") {
    auto command = parsed.find("command");
    if (command == parsed.end() || !command->is_string()) {
      return respond(fail("malformed bridge message"));
    }
    auto args = parsed.find("args");
    // Missing args become "{}"; present args go on as re-serialized JSON text, whatever their
    // type.
    std::string args_json = args == parsed.end() ? "{}" : args->dump();
    if (!commands_)
      return respond(fail(fmt::format("command {} not found", command->get<std::string>())));
    commands_(*this, command->get<std::string>(), args_json, std::move(respond));
    return;
  }
  if (kind == "setSize") {
    auto width = parsed.find("width");
    auto height = parsed.find("height");
    if (width == parsed.end() || height == parsed.end() || !width->is_number() ||
        !height->is_number()) {
      return respond(fail("setSize needs a width and a height"));
    }
    // Fractions are cut toward zero: 640.7 by 480.2 becomes 640x480, then checked against the size
    // limits.
    auto resized = set_window_size(window.label, static_cast<int>(width->get<double>()),
                                   static_cast<int>(height->get<double>()));
    return respond(resized ? Result<std::string>("null") : fail(resized.error()));
  }
  if (kind == "interceptClose") {
    // A missing active field means false, turning interception off.
    window.intercept_close = parsed.value("active", false);
    // The JSON text null, which the page script parses to null.
    return respond(std::string("null"));
  }
  respond(fail("malformed bridge message"));
}

}  // namespace

Result<int> run(AppConfig config) {
  // Routed before gtk_init_check so messages from initialization are logged too.
  route_glib_messages();
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return fail(fmt::format("cannot open display: {}", display ? display : ""));
  }

  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  // The span is heap-allocated for the scheme callback and deleted by the context's destroy
  // notify; it only views the table, which must outlive the context.
  auto* files = new std::span<const EmbeddedFile>(config.files);
  webkit_web_context_register_uri_scheme(
      context, std::string(kScheme).c_str(), serve_page_file, files,
      [](gpointer p) { delete static_cast<std::span<const EmbeddedFile>*>(p); });

  auto shell = std::make_unique<GtkShell>(context, std::move(config.commands));  // owns context

  // Windows are created in configuration order; on a failure the early return destroys the shell,
  // and with it the windows made so far.
  for (const auto& window : config.windows) {
    if (auto created = shell->create_window(window); !created) return fail(created.error());
  }
  if (config.setup) {
    // setup runs once all windows exist and before the loop; an exit() it calls makes run_loop
    // return at once.
    if (auto ready = config.setup(*shell); !ready) return fail(ready.error());
  }
  return shell->run_loop();
}

// The static_cast requires a Shell created by run() here, which is a GtkShell.
GtkWindow* native_window(Shell& shell, std::string_view label) {
  return static_cast<GtkShell&>(shell).native(label);
}

WebKitWebView* web_view(Shell& shell, std::string_view label) {
  return static_cast<GtkShell&>(shell).view(label);
}

}  // namespace oi::shell::gtk
