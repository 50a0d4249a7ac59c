// Runs `fn` at most once per `windowMs`: the first call runs at once, later
// calls inside the window are merged and the latest one runs when the window
// ends (which opens a new window). `cancel()` drops anything held back.
export function rateLimit(fn, windowMs, timers = globalThis) {
  let timer = null
  let held = null

  function closeWindow() {
    if (held) {
      const args = held
      held = null
      fn(...args)
      timer = timers.setTimeout(closeWindow, windowMs)
    } else {
      timer = null
    }
  }

  function limited(...args) {
    if (timer === null) {
      fn(...args)
      timer = timers.setTimeout(closeWindow, windowMs)
    } else {
      held = args
    }
  }

  limited.cancel = () => {
    if (timer !== null) timers.clearTimeout(timer)
    timer = null
    held = null
  }
  return limited
}
