import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createInstaller, initialState } from '../../src/logic/installer.js'

const PROFILE = {
  app: 'vexlo',
  brand: 'quorvia',
  name: 'Vexlo',
  appId: 'com.quorvia.vexlo',
  business: 'video',
  mac: {
    feedURL: 'https://feed.example/latest-mac.yml',
    trace: {
      download: 'https://t.example/dl.html',
      install: 'https://t.example/in.html',
      success: 'https://t.example/ok.html',
      error: 'https://t.example/err.html',
    },
  },
}

const MESSAGES = { Downloading: 'DL', Installing: 'IN', 'please be patient...': 'wait...' }
const t = (key) => MESSAGES[key] ?? key

// A stand-in for the shell's bridge: records commands, lets the test emit
// events and decide how `init` answers.
function fakeBridge({ init = () => JSON.stringify({ env: { traceURL: '' } }) } = {}) {
  const calls = []
  const handlers = new Map()
  return {
    calls,
    commands: (name) => calls.filter((c) => c.command === name),
    listenerCount: (event) => handlers.get(event)?.size ?? 0,
    emit(event, payload) {
      for (const handler of [...(handlers.get(event) ?? [])]) handler(payload)
    },
    invoke(command, args) {
      calls.push({ command, args })
      if (command === 'init') return Promise.resolve().then(init)
      return Promise.resolve(null)
    },
    listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set())
      handlers.get(event).add(handler)
      return () => handlers.get(event).delete(handler)
    },
  }
}

function setup(options = {}) {
  const bridge = fakeBridge(options)
  const state = initialState()
  const log = { error: vi.fn() }
  const installer = createInstaller({
    bridge,
    state,
    profile: options.profile ?? PROFILE,
    t,
    log,
    now: () => Date.now(),
  })
  return { bridge, state, installer, log }
}

// Lets pending promise callbacks (init's answer, nextTick) run.
async function settle() {
  for (let i = 0; i < 5; i++) await Promise.resolve()
}

const downloading = (progress, total = 10485760) => ({
  state: 'Downloading',
  role: null,
  progress,
  total_bytes: total,
})
const installing = (role, progress = 50) => ({ state: 'Installing', role, progress, total_bytes: 100 })

describe('installer page flow', () => {
  beforeEach(() => {
    vi.useFakeTimers()
    vi.setSystemTime(1_700_000_000_000)
  })
  afterEach(() => vi.useRealTimers())

  it('starts with log, subscriptions, init and install with the profile values', async () => {
    const { bridge, state, installer } = setup()
    installer.start()
    await settle()
    expect(bridge.calls.map((c) => c.command)).toEqual(['log', 'init', 'install'])
    expect(bridge.calls[0].args).toEqual({ message: 'frontend init' })
    expect(bridge.commands('install')[0].args).toEqual({
      name: 'Vexlo',
      appId: 'com.quorvia.vexlo',
      feedUrl: 'https://feed.example/latest-mac.yml',
      business: 'video',
      product: 'vexlo',
      brand: 'quorvia',
    })
    expect(bridge.listenerCount('install_state_changed')).toBe(1)
    expect(bridge.listenerCount('install_finished')).toBe(1)
    expect(state.view).toBe('getInfo')
    expect(state.status).toBe('DL')
  })

  it('shows the average speed since the start: 40 % of 10 MiB after 4 s is 1.00 MB/s', async () => {
    const { bridge, state, installer } = setup()
    installer.start()
    await settle()
    bridge.emit('install_state_changed', downloading(40))
    expect(state.view).toBe('download')
    expect(state.progress).toBe(40)
    expect(state.status).toBe('DL...')
    vi.advanceTimersByTime(4000)
    expect(state.speed).toBe('1.00 MB/s')
  })

  it('rate-limits state changes to the latest one per 150 ms and reports each stage once', async () => {
    const { bridge, state, installer } = setup()
    installer.start()
    await settle()
    bridge.emit('install_state_changed', downloading(10))
    bridge.emit('install_state_changed', downloading(20))
    bridge.emit('install_state_changed', downloading(30))
    expect(state.progress).toBe(10)
    vi.advanceTimersByTime(150)
    expect(state.progress).toBe(30)
    // The held change opened a new window: this one waits for its end.
    bridge.emit('install_state_changed', installing('ffmpeg', 45))
    expect(state.view).toBe('download')
    vi.advanceTimersByTime(150)
    expect(state.view).toBe('install')
    expect(state.status).toBe('IN ffmpeg, wait...')
    const urls = bridge.commands('post_state_to_tracer').map((c) => c.args.url)
    expect(urls).toEqual([
      'https://t.example/dl.html?state=Downloading&nocache=1700000000000',
      'https://t.example/in.html?state=Installing&nocache=1700000000300',
    ])
  })

  it('stops the speed meter while installing and keeps the bar when no percentage comes', async () => {
    const { bridge, state, installer } = setup()
    installer.start()
    await settle()
    bridge.emit('install_state_changed', downloading(100))
    vi.advanceTimersByTime(1000)
    const speed = state.speed
    bridge.emit('install_state_changed', installing('plugin', 90))
    vi.advanceTimersByTime(150)
    bridge.emit('install_state_changed', { state: 'Installing', role: 'installer', progress: null, total_bytes: null })
    vi.advanceTimersByTime(5000)
    expect(state.progress).toBe(90)
    expect(state.status).toBe('IN installer, wait...')
    expect(state.speed).toBe(speed)
  })

  it('ignores download progress that arrives after installing began', async () => {
    const { bridge, state, installer } = setup()
    installer.start()
    await settle()
    bridge.emit('install_state_changed', installing('plugin', 30))
    bridge.emit('install_state_changed', downloading(99))
    vi.advanceTimersByTime(300)
    expect(state.view).toBe('install')
    expect(state.progress).toBe(30)
    expect(bridge.commands('post_state_to_tracer')).toHaveLength(1)
  })

  it('reports every stage, parsing included, to the override from init', async () => {
    const { bridge, installer } = setup({
      init: () => JSON.stringify({ env: { traceURL: 'https://o.example/t' } }),
    })
    installer.start()
    await settle()
    bridge.emit('install_state_changed', { state: 'Parsing', role: null, progress: null, total_bytes: null })
    vi.advanceTimersByTime(150)
    bridge.emit('install_state_changed', downloading(5))
    vi.advanceTimersByTime(150)
    bridge.emit('install_finished', { error: true, message: 'boom' })
    await settle()
    expect(bridge.commands('post_state_to_tracer').map((c) => c.args.url.replace(/nocache=\d+/, 'nocache=N'))).toEqual([
      'https://o.example/t?state=Parsing&nocache=N',
      'https://o.example/t?state=Downloading&nocache=N',
      'https://o.example/t?state=error&nocache=N',
    ])
  })

  it('does not apply a state change held back when the finish event arrives', async () => {
    const { bridge, state, installer } = setup()
    installer.start()
    await settle()
    bridge.emit('install_state_changed', downloading(50))
    bridge.emit('install_state_changed', installing('installer', 90))
    bridge.emit('install_finished', { error: true, message: 'disk full' })
    await settle()
    vi.advanceTimersByTime(1000)
    bridge.emit('install_state_changed', downloading(60))
    vi.advanceTimersByTime(1000)
    expect(state.view).toBe('error')
    expect(state.errorMessage).toBe('disk full')
    expect(state.progress).toBe(100)
    expect(bridge.listenerCount('install_state_changed')).toBe(0)
    expect(bridge.listenerCount('install_finished')).toBe(0)
  })

  it('after a failure and Retry handles the next finish once: one extra-info write, one quit', async () => {
    const profile = { ...PROFILE, extraInfo: { channel: 'web', n: 1 } }
    const { bridge, state, installer } = setup({ profile })
    installer.start()
    await settle()
    bridge.emit('install_finished', { error: true, message: 'network down' })
    await settle()
    expect(state.view).toBe('error')

    installer.start()
    await settle()
    expect(state.view).toBe('getInfo')
    expect(state.errorMessage).toBe('')
    expect(bridge.commands('install')).toHaveLength(2)
    bridge.emit('install_finished', { error: false, message: null })
    bridge.emit('install_finished', { error: false, message: null })
    await settle()
    expect(state.view).toBe('success')
    expect(bridge.commands('write_extra_app_info')).toEqual([
      { command: 'write_extra_app_info', args: { name: 'Vexlo', info: '{"channel":"web","n":1}' } },
    ])
    vi.advanceTimersByTime(299)
    expect(bridge.commands('quit_app')).toHaveLength(0)
    vi.advanceTimersByTime(1)
    expect(bridge.commands('quit_app')).toHaveLength(1)
    vi.advanceTimersByTime(5000)
    expect(bridge.commands('quit_app')).toHaveLength(1)
  })

  it('writes no extra information when the profile has none', async () => {
    const { bridge, installer } = setup()
    installer.start()
    await settle()
    bridge.emit('install_finished', { error: false, message: null })
    await settle()
    vi.advanceTimersByTime(300)
    expect(bridge.commands('write_extra_app_info')).toHaveLength(0)
    expect(bridge.commands('quit_app')).toHaveLength(1)
  })

  it('shows the error view without a message when init fails, and lets go of its events', async () => {
    const { bridge, state, installer, log } = setup({
      init: () => {
        throw 'no shell'
      },
    })
    installer.start()
    await settle()
    expect(state.view).toBe('error')
    expect(state.errorMessage).toBe('')
    expect(bridge.commands('install')).toHaveLength(0)
    expect(bridge.listenerCount('install_finished')).toBe(0)
    expect(log.error).toHaveBeenCalled()
  })

  it('shows the error view when install is refused', async () => {
    const { bridge, state, installer } = setup()
    bridge.invoke = ((invoke) => (command, args) =>
      command === 'install' ? (bridge.calls.push({ command, args }), Promise.reject('invalid args')) : invoke(command, args))(
      bridge.invoke,
    )
    installer.start()
    await settle()
    expect(state.view).toBe('error')
    bridge.emit('install_finished', { error: true, message: 'invalid args' })
    await settle()
    expect(state.errorMessage).toBe('invalid args')
  })

  it('keeps going when tracking fails', async () => {
    const { bridge, state, installer, log } = setup()
    const invoke = bridge.invoke
    bridge.invoke = (command, args) =>
      command === 'post_state_to_tracer' ? Promise.reject('tracer gone') : invoke(command, args)
    installer.start()
    await settle()
    bridge.emit('install_state_changed', downloading(10))
    await settle()
    expect(state.view).toBe('download')
    expect(log.error).toHaveBeenCalledWith('post_state_to_tracer failed:', 'tracer gone')
  })

  it('opens and closes the quit dialog and quits on request', async () => {
    const { bridge, state, installer } = setup()
    installer.openQuitDialog()
    expect(state.quitDialogOpen).toBe(true)
    installer.closeQuitDialog()
    expect(state.quitDialogOpen).toBe(false)
    installer.quit()
    expect(bridge.commands('quit_app')).toHaveLength(1)
  })
})
