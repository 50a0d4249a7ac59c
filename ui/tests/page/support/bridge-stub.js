// Injected before the page's scripts in place of the shell's bridge. It
// records every call and lets the test fire events and close requests.
export function installBridgeStub({ traceURL = '', failInit = false } = {}) {
  const handlers = new Map()
  const closeHandlers = new Set()
  const stub = {
    calls: [],
    failInit,
    emit(event, payload) {
      for (const handler of [...(handlers.get(event) ?? [])]) handler(payload)
    },
    requestClose() {
      for (const handler of [...closeHandlers]) handler()
      return closeHandlers.size
    },
    listenerCount: (event) => handlers.get(event)?.size ?? 0,
  }
  window.__bridge = stub
  window.installerBridge = {
    invoke(command, args = {}) {
      stub.calls.push({ command, args })
      if (command === 'init') {
        return stub.failInit
          ? Promise.reject('init failed')
          : Promise.resolve(JSON.stringify({ env: { traceURL } }))
      }
      return Promise.resolve(null)
    },
    listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set())
      handlers.get(event).add(handler)
      return () => handlers.get(event).delete(handler)
    },
    setSize(width, height) {
      stub.calls.push({ command: 'setSize', args: { width, height } })
      return Promise.resolve()
    },
    onCloseRequested(handler) {
      closeHandlers.add(handler)
      return () => closeHandlers.delete(handler)
    },
  }
}
