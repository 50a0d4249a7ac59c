import { hasExtraInfo, installArgs, profileValue } from './profile.js'
import { rateLimit } from './rate-limit.js'
import { speedText } from './speed.js'
import { trackingAddress } from './tracking.js'

export const STATE_WINDOW_MS = 150
export const SPEED_INTERVAL_MS = 1000
export const QUIT_DELAY_MS = 300

export function initialState() {
  return {
    view: 'getInfo',
    progress: 0,
    status: '',
    speed: '',
    errorMessage: '',
    quitDialogOpen: false,
    lastTracked: 'none',
    traceOverride: '',
  }
}

// The tracking override from the `init` reply: JSON text of
// {"env":{"traceURL":"..."}}.
export function traceOverrideFrom(reply) {
  try {
    const url = JSON.parse(reply)?.env?.traceURL
    return typeof url === 'string' ? url : ''
  } catch {
    return ''
  }
}

// Drives one installer page: commands out, events in, page state updated in
// place (`state` may be a reactive object). Everything the outside world
// provides is passed in, so the flow can run under fake timers.
export function createInstaller({
  bridge,
  state,
  profile,
  t,
  nextTick = () => Promise.resolve(),
  now = () => Date.now(),
  timers = globalThis,
  log = console,
}) {
  const meter = { startedAt: 0, bytes: 0, timer: null }
  let current = null

  function call(command, args) {
    try {
      return Promise.resolve(bridge.invoke(command, args))
    } catch (err) {
      return Promise.reject(err)
    }
  }

  function track(trackerState) {
    if (state.lastTracked === trackerState) return
    state.lastTracked = trackerState
    const url = trackingAddress(profile, state.traceOverride, trackerState, now())
    if (!url) return
    call('post_state_to_tracer', { url }).catch((err) => log.error('post_state_to_tracer failed:', err))
  }

  function startMeter() {
    stopMeter()
    meter.startedAt = now()
    meter.bytes = 0
    // A Retry must not show the previous attempt's speed.
    state.speed = ''
    meter.timer = timers.setInterval(() => {
      state.speed = speedText(meter.bytes, now() - meter.startedAt)
    }, SPEED_INTERVAL_MS)
  }

  function stopMeter() {
    if (meter.timer !== null) timers.clearInterval(meter.timer)
    meter.timer = null
  }

  // `progress` is null when the native side has no percentage (the final
  // installer step); the bar then keeps what it shows.
  function applyProgress(progress) {
    if (Number.isFinite(progress)) state.progress = progress
  }

  function applyState(payload) {
    switch (payload?.state) {
      case 'Parsing':
        state.status = t('Installing')
        track('parse')
        break
      case 'Downloading':
        applyProgress(payload.progress)
        state.view = 'download'
        state.status = `${t('Downloading')}...`
        if (Number.isFinite(payload.progress) && Number.isFinite(payload.total_bytes)) {
          meter.bytes = (payload.total_bytes * payload.progress) / 100
        }
        track('download')
        break
      case 'Installing':
        state.view = 'install'
        applyProgress(payload.progress)
        state.status = `${t('Installing')} ${payload.role ?? ''}, ${t('please be patient...')}`
        track('install')
        stopMeter()
        break
      default:
        break
    }
  }

  function endRun(run) {
    run.finished = true
    run.onState.cancel()
    for (const unlisten of run.unlisten.splice(0)) {
      try {
        unlisten()
      } catch (err) {
        log.error('unlisten failed:', err)
      }
    }
  }

  async function finish(run, result) {
    if (run.finished) return
    endRun(run)
    state.progress = 100
    stopMeter()
    await nextTick()
    if (result?.error) {
      state.view = 'error'
      state.errorMessage = result.message ?? ''
      track('failure')
      return
    }
    state.view = 'success'
    track('success')
    if (hasExtraInfo(profile)) {
      await call('write_extra_app_info', {
        name: profileValue(profile, 'name'),
        info: JSON.stringify(profile.extraInfo),
      }).catch((err) => log.error('write_extra_app_info failed:', err))
    }
    timers.setTimeout(() => {
      call('quit_app').catch((err) => log.error('quit_app failed:', err))
    }, QUIT_DELAY_MS)
  }

  function install(run) {
    call('install', installArgs(profile)).catch((err) => {
      log.error('install failed:', err)
      if (run === current) state.view = 'error'
    })
    state.status = t('Downloading')
    startMeter()
  }

  async function start() {
    // A start replaces the one before it: its subscriptions must not see the
    // events of the new installation.
    if (current && !current.finished) endRun(current)
    const run = { finished: false, sawInstalling: false, unlisten: [], onState: null }
    current = run

    state.view = 'getInfo'
    state.errorMessage = ''
    call('log', { message: 'frontend init' }).catch((err) => log.error('log failed:', err))

    run.onState = rateLimit(
      (payload) => {
        if (!run.finished) applyState(payload)
      },
      STATE_WINDOW_MS,
      timers,
    )
    run.unlisten.push(
      bridge.listen('install_state_changed', (payload) => {
        // Download progress can still trickle in after installing began;
        // it must not take the page back to the download view.
        if (payload?.state === 'Installing') run.sawInstalling = true
        else if (payload?.state === 'Downloading' && run.sawInstalling) return
        run.onState(payload)
      }),
      bridge.listen('install_finished', (result) => finish(run, result)),
    )

    let reply
    try {
      reply = await call('init')
    } catch (err) {
      log.error('init failed:', err)
      if (current === run) {
        endRun(run)
        state.view = 'error'
      }
      return
    }
    if (run !== current) return
    const override = traceOverrideFrom(reply)
    if (override) state.traceOverride = override
    install(run)
  }

  return {
    start,
    openQuitDialog: () => {
      state.quitDialogOpen = true
    },
    closeQuitDialog: () => {
      state.quitDialogOpen = false
    },
    quit: () => call('quit_app').catch((err) => log.error('quit_app failed:', err)),
  }
}
