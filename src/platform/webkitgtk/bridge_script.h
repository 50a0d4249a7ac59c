// The scripts injected into a bridge page (top frame only, at document start).
//
// kPageScript runs in the page's own world and defines window.installerBridge
// (invoke, listen, setSize, onCloseRequested) plus the two entry points the
// shell calls: the event batch delivery and the close request.
//
// kRelayScript runs in a separate script world, the only world in which the
// native message handler exists. The page's world, every frame's world and
// every other page reach the handler only through this relay, which listens
// on the top document alone.
#pragma once

namespace oi::shell::gtk {

inline constexpr const char* kBridgeWorld = "installer-bridge";
inline constexpr const char* kMessageHandler = "installer";
inline constexpr const char* kCloseRequestedScript =
    "window.__installerBridgeCloseRequested&&window.__installerBridgeCloseRequested();";

extern const char* const kPageScript;
extern const char* const kRelayScript;

}  // namespace oi::shell::gtk
