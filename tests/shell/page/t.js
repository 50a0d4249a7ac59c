// Test helpers shared by the test pages.
window.T = {
  call: (command, args) =>
    window.installerBridge.invoke(command, args).then(
      (value) => ({ ok: true, value }),
      (error) => ({ ok: false, error })),
  config: () => window.installerBridge.invoke('test_config', {}),
  done: (result) => window.installerBridge.invoke('test_done', { result: JSON.stringify(result) }),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};
window.addEventListener('error', (event) => T.done({ pageError: String(event.message) }));
