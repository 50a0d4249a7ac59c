// The shell over WebKitGTK 4.1 (GTK 3).
//
// Page files are served over the scheme installer://app/; web processes run
// in WebKit's sandbox with an ephemeral data store. Bridge pages may only
// show our own origin: other navigations, frames and new windows are refused.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

#include "common/result.h"
#include "platform/shell.h"

namespace oi::shell::gtk {

inline constexpr std::string_view kScheme = "installer";
inline constexpr std::string_view kOrigin = "installer://app";

// Initialises GTK (fails without a display), routes GLib, GTK and WebKit
// messages into the log (target webview), creates the configured windows,
// runs the setup step and then the event loop until Shell::exit. Returns the
// exit status; a start-up failure returns an error and leaves no window.
// Main thread; once per process.
Result<int> run(AppConfig config);

// The native pieces behind a window label, or nullptr (tests inspect them).
GtkWindow* native_window(Shell& shell, std::string_view label);
WebKitWebView* web_view(Shell& shell, std::string_view label);

}  // namespace oi::shell::gtk
