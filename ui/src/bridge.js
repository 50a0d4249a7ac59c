// The shell injects `window.installerBridge` before the page runs. Opened
// anywhere else (a plain browser during development) the page gets a bridge
// that answers every command with null and never sends an event.
const detachedBridge = {
  invoke: async () => null,
  listen: () => () => {},
  setSize: async () => {},
  onCloseRequested: () => () => {},
}

export function pageBridge() {
  return window.installerBridge ?? detachedBridge
}
