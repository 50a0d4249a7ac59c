/*
 * Holds the two JavaScript sources injected into bridge pages, which exchange nothing but strings.
 * A request travels as a JSON string in the detail of an installer-bridge-request event on the
 * document. The relay posts that string unchanged to the native handler. The native answer comes
 * back as an installer-bridge-response event carrying the same id, which the page script matches
 * against its pending promises.
 */
#include "platform/webkitgtk/bridge_script.h"

namespace oi::shell::gtk {

// The early return keeps a second injection into the same document from redefining the bridge. Ids
// come from a per-document counter, and each settles at most once because the entry is deleted
// before resolving; unknown ids are ignored. A reply value is JSON text parsed here, so "null"
// becomes null. Listener and close-handler sets are copied before iterating, so unsubscribing
// inside a handler does not disturb the loop. The first close handler turns native interception on
// and removing the last turns it off. The globals are non-writable and non-configurable.
const char* const kPageScript = R"JS((() => {
  'use strict';
  if (window.installerBridge) return;
  const REQUEST = 'installer-bridge-request';
  const RESPONSE = 'installer-bridge-response';
  const pending = new Map();
  const listeners = new Map();
  const closeHandlers = new Set();
  let nextId = 1;

  const send = (message) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    message.id = id;
    document.dispatchEvent(new CustomEvent(REQUEST, { detail: JSON.stringify(message) }));
  });

  document.addEventListener(RESPONSE, (event) => {
    if (typeof event.detail !== 'string') return;
    let response;
    try { response = JSON.parse(event.detail); } catch (_) { return; }
    const waiter = pending.get(response.id);
    if (!waiter) return;
    pending.delete(response.id);
    if (!response.ok) { waiter.reject(String(response.error)); return; }
    let value = null;
    try { value = typeof response.value === 'string' ? JSON.parse(response.value) : null; }
    catch (_) { value = null; }
    waiter.resolve(value);
  });

  const invoke = (command, args = {}) =>
    send({ kind: 'invoke', command: String(command), args: args === undefined ? {} : args });

  const listen = (name, handler) => {
    const key = String(name);
    if (!listeners.has(key)) listeners.set(key, new Set());
    const entry = { handler };
    listeners.get(key).add(entry);
    return () => {
      const set = listeners.get(key);
      if (set) set.delete(entry);
    };
  };

  const setSize = (width, height) =>
    send({ kind: 'setSize', width: Number(width), height: Number(height) });

  const onCloseRequested = (handler) => {
    const entry = { handler };
    closeHandlers.add(entry);
    if (closeHandlers.size === 1) send({ kind: 'interceptClose', active: true });
    return () => {
      if (closeHandlers.delete(entry) && closeHandlers.size === 0) {
        send({ kind: 'interceptClose', active: false });
      }
    };
  };

  const deliver = (batch) => {
    for (const [name, payload] of batch) {
      const set = listeners.get(name);
      if (!set) continue;
      for (const entry of [...set]) {
        try { entry.handler(payload); } catch (error) { console.error(error); }
      }
    }
  };

  const closeRequested = () => {
    for (const entry of [...closeHandlers]) {
      try { entry.handler(); } catch (error) { console.error(error); }
    }
  };

  const fixed = { configurable: false, enumerable: false, writable: false };
  Object.defineProperty(window, 'installerBridge', {
    ...fixed, value: Object.freeze({ invoke, listen, setSize, onCloseRequested }) });
  Object.defineProperty(window, '__installerBridgeDeliver', { ...fixed, value: deliver });
  Object.defineProperty(window, '__installerBridgeCloseRequested', { ...fixed, value: closeRequested });
})();
)JS";

// Does nothing unless the native handler exists in this world and this is the top frame. Each
// request's detail string is forwarded unchanged, and its id is read first so the answer can be
// matched; a detail that is not JSON gets no response at all. A rejection is reduced to its
// message text, or the rejected value itself when it has no message.
const char* const kRelayScript = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.installer;
  if (!handler || window.top !== window) return;
  const respond = (response) => document.dispatchEvent(
      new CustomEvent('installer-bridge-response', { detail: JSON.stringify(response) }));
  document.addEventListener('installer-bridge-request', (event) => {
    if (typeof event.detail !== 'string') return;
    let id;
    try { id = JSON.parse(event.detail).id; } catch (_) { return; }
    handler.postMessage(event.detail).then(
        (value) => respond({ id, ok: true, value }),
        (error) => respond({ id, ok: false,
                             error: String(error && error.message !== undefined ? error.message : error) }));
  });
})();
)JS";

}  // namespace oi::shell::gtk
