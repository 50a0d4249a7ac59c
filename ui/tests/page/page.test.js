// The built page in headless Chromium, with a stand-in for the shell's bridge.
// Time inside the page is a paused fake clock, moved on by the test.
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import appResource from '../../src/config/app-resource.json'
import { installBridgeStub } from './support/bridge-stub.js'
import { launchChromium } from './support/browser.js'
import { pngSize } from './support/png.js'
import { serveFolder } from './support/static-server.js'

const uiRoot = fileURLToPath(new URL('../..', import.meta.url))
const dist = join(uiRoot, 'dist')
const results = join(uiRoot, 'test-results')
const unsetThemeDist = join(results, 'dist-unset-theme')
const T0 = 1_700_000_000_000

const THEMES = {
  green: { primary: '#1F382B', header: '#E6FEF2', button: '#0BC86C', hover: '#2CD47D', bar: '#0BC86C', track: '#CFE7DB' },
  blue: { primary: '#052D62', header: '#f5faff', button: '#0781FC', hover: '#309FFF', bar: '#0781FC', track: '#E1F1FF' },
}

function rgb(hex) {
  const n = parseInt(hex.slice(1), 16)
  return `rgb(${n >> 16}, ${(n >> 8) & 255}, ${n & 255})`
}

let browser
const servers = {}

beforeAll(async () => {
  if (!existsSync(join(dist, 'index.html'))) throw new Error('ui/dist is missing: run npm run build first')
  mkdirSync(results, { recursive: true })
  const env = { ...process.env }
  delete env.NODE_ENV
  execFileSync(
    process.execPath,
    [
      join(uiRoot, 'node_modules/vite/bin/vite.js'),
      'build',
      '--logLevel',
      'warn',
      '--config',
      join(uiRoot, 'tests/page/support/unset-theme.config.js'),
      '--outDir',
      unsetThemeDist,
      '--emptyOutDir',
    ],
    { cwd: uiRoot, env, stdio: 'inherit' },
  )
  servers.green = await serveFolder(dist)
  servers.blue = await serveFolder(unsetThemeDist)
  browser = await launchChromium()
})

afterAll(async () => {
  await browser?.close()
  for (const server of Object.values(servers)) await server.close()
})

async function openPage(theme = 'green', { locale = 'en-US', bridge = {} } = {}) {
  const context = await browser.newContext({ viewport: { width: 588, height: 388 }, locale })
  await context.clock.install({ time: T0 })
  await context.clock.pauseAt(T0 + 1000)
  const page = await context.newPage()
  const errors = []
  page.on('pageerror', (err) => errors.push(err))
  await page.addInitScript(installBridgeStub, bridge)
  await page.goto(`${servers[theme].origin}/index.html`)
  await page.locator('.app').waitFor()
  await page.evaluate(() => document.fonts.ready)
  return {
    page,
    errors,
    calls: (command) =>
      page.evaluate((name) => window.__bridge.calls.filter((c) => !name || c.command === name), command),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__bridge.emit(e, p), [event, payload]),
    // Moves the page's clock past the state-change window so the next event runs at once.
    pass: (ms = 150) => page.clock.runFor(ms),
    shot: (name) => page.screenshot({ path: join(results, `${name}.png`), animations: 'disabled' }),
    close: () => context.close(),
  }
}

function box(page, selector) {
  return page.locator(selector).first().boundingBox()
}

function styleOf(page, selector, pseudo = null) {
  return page
    .locator(selector)
    .first()
    .evaluate((el, p) => {
      const s = getComputedStyle(el, p)
      return {
        fontSize: s.fontSize,
        lineHeight: s.lineHeight,
        fontFamily: s.fontFamily,
        color: s.color,
        background: s.backgroundColor,
        minWidth: s.minWidth,
        borderTop: s.borderTopWidth + ' ' + s.borderTopStyle + ' ' + s.borderTopColor,
        paddingRight: s.paddingRight,
        radius: s.borderTopLeftRadius,
        opacity: s.opacity,
        userSelect: s.userSelect,
      }
    }, pseudo)
}

const downloading = (progress, total = 10485760) => ({ state: 'Downloading', role: null, progress, total_bytes: total })
const installing = (role, progress) => ({ state: 'Installing', role, progress, total_bytes: 1000 })

describe.each(Object.keys(THEMES))('every view, %s theme', (theme) => {
  const colours = THEMES[theme]

  it('walks from gathering information to the outcome', async () => {
    const p = await openPage(theme)
    const { page } = p

    // Start: window size, commands, theme.
    const calls = await p.calls()
    expect(calls.find((c) => c.command === 'setSize').args).toEqual({ width: 588, height: 388 })
    expect(calls.filter((c) => c.command !== 'setSize').map((c) => c.command)).toEqual(['log', 'init', 'install'])
    expect(await page.evaluate(() => document.querySelector('link[href*="/assets/"][rel=stylesheet]:last-of-type').href)).toMatch(
      new RegExp(`/assets/${theme}-[\\w-]+\\.css$`),
    )
    expect(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--primary-btn-default').trim())).toBe(
      colours.button,
    )

    // getInfo: slides above, one line below.
    const root = await styleOf(page, '.app')
    expect(root.borderTop).toBe('1px solid rgb(236, 236, 236)')
    expect(root.userSelect).toBe('none')
    expect(root.fontFamily).toMatch(/^"Nunito Sans-Regular"/)
    expect(root.lineHeight).toBe('24px')
    expect(root.color).toBe('rgb(15, 15, 15)')
    expect(await page.evaluate(() => document.fonts.check('16px "Nunito Sans-Regular"'))).toBe(true)
    expect(await box(page, '.header')).toMatchObject({ x: 1, y: 1, width: 586, height: 250 })
    expect(await page.locator('.slide').count()).toBe(4)
    expect(await page.locator('.slide.active .slide-text').textContent()).toBe(appResource.locale.en.slideItem00)
    expect(await box(page, '.slide.active .slide-text')).toMatchObject({ x: 41, y: 101, width: 240 })
    expect(await styleOf(page, '.slide.active .slide-text')).toMatchObject({ fontSize: '16px', color: 'rgb(255, 255, 255)' })
    expect(await page.locator('.slide').first().evaluate((el) => getComputedStyle(el).backgroundImage)).toMatch(
      /\/slides\/slide00\.png"\)$/,
    )
    expect((await page.locator('.info-line').textContent()).trim()).toBe('Retrieving installation info, please be patient...')
    expect(await styleOf(page, '.info-line')).toMatchObject({ fontSize: '14px', color: 'rgba(0, 0, 0, 0.9)' })
    await p.shot(`${theme}-1-getInfo`)

    // download: 40 % of 10 MiB, 4 s after the meter started.
    await p.emit('install_state_changed', downloading(40))
    await page.clock.runFor(4000)
    expect(await page.locator('.status').textContent()).toBe('Downloading...')
    expect(await page.locator('.speed').textContent()).toBe('1.00 MB/s')
    const track = await box(page, '.progress')
    const fill = await box(page, '.progress-fill')
    const line = await box(page, '.status-line')
    expect(track).toMatchObject({ x: 1 + 16, width: 586 - 32, height: 8 })
    // The fill is animated; its target is what the page set.
    expect(await page.locator('.progress-fill').evaluate((el) => el.style.width)).toBe('40%')
    expect(fill.height).toBe(8)
    expect(line.y - (track.y + track.height)).toBe(8)
    expect(await styleOf(page, '.progress')).toMatchObject({ background: rgb(colours.track) })
    expect(await styleOf(page, '.progress-fill')).toMatchObject({ background: rgb(colours.bar) })
    expect(await styleOf(page, '.status-line')).toMatchObject({ fontSize: '14px', color: 'rgba(0, 0, 0, 0.6)' })
    expect(await box(page, '.speed').then((b) => Math.round(b.x + b.width))).toBe(1 + 586 - 16)
    await p.shot(`${theme}-2-download`)

    // The carousel moves on by itself every 3 s, also after a slide was chosen by hand.
    await page.locator('.dot').nth(2).click()
    expect(await page.locator('.slide.active .slide-text').textContent()).toBe(appResource.locale.en.slideItem02)
    await page.clock.runFor(3000)
    expect(await page.locator('.slide.active .slide-text').textContent()).toBe(appResource.locale.en.slideItem03)
    await page.clock.runFor(3000)
    expect(await page.locator('.slide.active .slide-text').textContent()).toBe(appResource.locale.en.slideItem00)
    expect(await page.locator('.slide').first().evaluate((el) => getComputedStyle(el).transitionDuration)).toBe('1.5s')

    // install: no speed any more.
    await p.emit('install_state_changed', installing('plugin', 60))
    await p.pass()
    expect(await page.locator('.status').textContent()).toBe('Installing plugin, please be patient...')
    expect(await page.locator('.speed').count()).toBe(0)
    expect(await page.locator('.progress-fill').evaluate((el) => el.style.width)).toBe('60%')
    await p.shot(`${theme}-3-install`)

    // The close button asks first; Continue lets the installation go on.
    expect(await page.evaluate(() => window.__bridge.requestClose())).toBe(1)
    const dialog = await box(page, '.dialog')
    expect(dialog.width).toBe(436)
    expect(Math.round(dialog.x + dialog.width / 2)).toBe(294)
    expect(Math.round(dialog.y + dialog.height / 2)).toBe(194)
    expect(await styleOf(page, '.backdrop')).toMatchObject({ background: 'rgba(20, 20, 20, 0.15)' })
    expect(await styleOf(page, '.dialog')).toMatchObject({ radius: '4px' })
    expect(await box(page, '.dialog-header')).toMatchObject({ height: 40 })
    expect(await styleOf(page, '.dialog-header')).toMatchObject({ background: 'rgb(245, 245, 245)' })
    expect(await page.locator('.dialog-title').textContent()).toBe('')
    expect(await box(page, '.dialog-close')).toMatchObject({ width: 24, height: 24 })
    expect(await box(page, '.info-icon')).toMatchObject({ width: 32, height: 32 })
    expect(await styleOf(page, '.info-icon')).toMatchObject({ color: 'rgba(0, 0, 0, 0.6)' })
    expect(await page.locator('.question').textContent()).toBe('Are you sure you want to exit the installation?')
    const footer = await box(page, '.dialog-footer')
    expect(footer.height).toBe(68)
    expect(await styleOf(page, '.dialog-footer')).toMatchObject({ paddingRight: '20px', borderTop: '1px solid rgb(236, 236, 236)' })
    const quit = await box(page, '.dialog .quit')
    const cont = await box(page, '.dialog .continue')
    expect(await page.locator('.dialog .quit').textContent()).toBe('Exit')
    expect(await page.locator('.dialog .continue').textContent()).toBe('Continue')
    expect(cont.x - (quit.x + quit.width)).toBe(8)
    expect(Math.round(cont.x + cont.width)).toBe(Math.round(dialog.x + dialog.width - 20))
    expect(quit.width).toBeGreaterThanOrEqual(100)
    expect(cont.width).toBeGreaterThanOrEqual(100)
    expect(await styleOf(page, '.dialog .continue')).toMatchObject({ background: rgb(colours.button), color: 'rgb(255, 255, 255)' })
    expect(await styleOf(page, '.dialog .quit')).toMatchObject({ background: 'rgb(255, 255, 255)' })
    await page.mouse.move(0, 0)
    await p.shot(`${theme}-4-dialog`)
    await page.locator('.dialog .continue').click()
    expect(await page.locator('.dialog').count()).toBe(0)
    await p.emit('install_state_changed', installing('installer', null))
    await p.pass()
    expect(await page.locator('.status').textContent()).toBe('Installing installer, please be patient...')

    // error: the failure picture, the message and Retry.
    await p.emit('install_finished', { error: true, message: 'failed to download "x.zip": timed out' })
    expect(await page.locator('.outcome-picture').getAttribute('src')).toBe(`/${theme}/error.png`)
    expect(await page.locator('.outcome-picture').evaluate((img) => [img.complete, img.naturalWidth, img.naturalHeight])).toEqual([
      true,
      180,
      120,
    ])
    expect(await box(page, '.outcome')).toMatchObject({ x: 1, y: 1, width: 586, height: 250 })
    expect(await styleOf(page, '.outcome')).toMatchObject({ background: rgb(colours.header) })
    expect(await page.locator('.outcome-message').textContent()).toBe('failed to download "x.zip": timed out')
    expect(await styleOf(page, '.outcome-message')).toMatchObject({ fontSize: '14px', color: 'rgba(0, 0, 0, 0.4)' })
    expect(await page.locator('.retry').textContent()).toMatch(/^\s*Retry\s*$/)
    expect(await styleOf(page, '.retry')).toMatchObject({ minWidth: '100px', background: rgb(colours.button), color: 'rgb(255, 255, 255)' })
    // Colour transitions run on real time; look at where they end.
    await page.locator('.retry').evaluate((el) => (el.style.transition = 'none'))
    await page.locator('.retry').hover()
    expect(await styleOf(page, '.retry')).toMatchObject({ background: rgb(colours.hover), color: 'rgb(255, 255, 255)' })
    await page.mouse.move(0, 0)
    await p.shot(`${theme}-5-error`)
    const urls = (await p.calls('post_state_to_tracer')).map((c) => c.args.url)
    expect(urls.map((u) => u.replace(/^.*\//, ''))).toEqual([
      'mac-vxvd-loading100.html?state=Downloading&nocache=1700000001000',
      expect.stringMatching(/^mac-vxvd-installing100\.html\?state=Installing&nocache=\d+$/),
      expect.stringMatching(/^mac-vxvd-running-error\.html\?state=error&nocache=\d+$/),
    ])

    // Retry starts again from the beginning.
    await page.locator('.retry').click()
    await page.mouse.move(0, 0)
    expect((await p.calls()).filter((c) => c.command !== 'setSize').map((c) => c.command).slice(-3)).toEqual([
      'log',
      'init',
      'install',
    ])
    expect(await page.locator('.info-line').count()).toBe(1)

    // success: the success picture, the OK button, and the installer quits by itself.
    await p.emit('install_finished', { error: false, message: null })
    expect(await page.locator('.outcome-picture').getAttribute('src')).toBe(`/${theme}/succeed.png`)
    expect(await page.locator('.outcome-picture').evaluate((img) => img.naturalWidth)).toBe(180)
    expect(await box(page, '.outcome')).toMatchObject({ x: 1, y: 1, width: 586, height: 250 })
    expect(await styleOf(page, '.outcome-success')).toMatchObject({ color: rgb(colours.primary) })
    expect((await styleOf(page, '.outcome-success')).fontFamily).toMatch(/^"Nunito Sans-Bold"/)
    expect(await page.locator('.ok').textContent()).toMatch(/^\s*OK\s*$/)
    expect(await styleOf(page, '.ok')).toMatchObject({ minWidth: '163px', background: rgb(colours.button) })
    await p.shot(`${theme}-6-success`)
    expect(await p.calls('quit_app')).toHaveLength(0)
    await page.clock.runFor(300)
    expect(await p.calls('quit_app')).toHaveLength(1)
    expect(await p.calls('write_extra_app_info')).toHaveLength(0)
    expect(p.errors).toEqual([])
    await p.close()
  })
})

describe('page behaviour', () => {
  it('Quit in the dialog ends the installer', async () => {
    const p = await openPage()
    await p.page.evaluate(() => window.__bridge.requestClose())
    await p.page.locator('.dialog .dialog-close').click()
    expect(await p.page.locator('.dialog').count()).toBe(0)
    await p.page.evaluate(() => window.__bridge.requestClose())
    await p.page.locator('.dialog .quit').click()
    expect(await p.calls('quit_app')).toHaveLength(1)
    await p.close()
  })

  it('F5 does not reload and right-click shows no menu', async () => {
    const p = await openPage()
    const { page } = p
    await page.evaluate(() => {
      window.__stillHere = true
      window.__prevented = {}
      window.addEventListener('keydown', (e) => (window.__prevented[e.key] = e.defaultPrevented))
      window.addEventListener('contextmenu', (e) => (window.__prevented.contextmenu = e.defaultPrevented))
    })
    await page.keyboard.press('F5')
    await page.locator('.info-line').click({ button: 'right' })
    await page.keyboard.press('a')
    expect(await page.evaluate(() => [window.__stillHere, window.__prevented])).toEqual([
      true,
      { F5: true, contextmenu: true, a: false },
    ])
    expect(await p.calls('log')).toHaveLength(1)
    await p.close()
  })

  it('init failing shows the error view without a message; Retry starts again', async () => {
    const p = await openPage('green', { bridge: { failInit: true } })
    const { page } = p
    expect(await page.locator('.retry').count()).toBe(1)
    expect(await page.locator('.outcome-message').textContent()).toBe('')
    expect(await p.calls('install')).toHaveLength(0)
    await page.evaluate(() => (window.__bridge.failInit = false))
    await page.locator('.retry').click()
    expect(await p.calls('install')).toHaveLength(1)
    expect(await page.locator('.info-line').count()).toBe(1)
    await p.close()
  })

  it('reports every stage to the tracking override, parsing included', async () => {
    const p = await openPage('green', { bridge: { traceURL: 'https://track.example/t' } })
    await p.emit('install_state_changed', { state: 'Parsing', role: null, progress: null, total_bytes: null })
    await p.pass()
    await p.emit('install_state_changed', downloading(1))
    await p.pass()
    await p.emit('install_state_changed', downloading(2))
    await p.pass()
    expect((await p.calls('post_state_to_tracer')).map((c) => c.args.url.replace(/nocache=\d+$/, 'N'))).toEqual([
      'https://track.example/t?state=Parsing&N',
      'https://track.example/t?state=Downloading&N',
    ])
    await p.close()
  })

  it.each([
    [
      'ar',
      'جارٍ جلب معلومات التثبيت, يرجى الانتظار...',
      appResource.locale.en.slideItem00,
      ['خروج', 'متابعة'],
    ],
    [
      'ja-JP',
      'インストール情報を取得しています, しばらくお待ちください...',
      appResource.locale.ja.slideItem00,
      ['終了', '続行'],
    ],
  ])('shows the %s texts', async (locale, infoLine, slideText, buttons) => {
    const p = await openPage('green', { locale })
    const { page } = p
    expect((await page.locator('.info-line').textContent()).trim()).toBe(infoLine)
    expect(await page.locator('.slide.active .slide-text').textContent()).toBe(slideText)
    await page.evaluate(() => window.__bridge.requestClose())
    expect([await page.locator('.dialog .quit').textContent(), await page.locator('.dialog .continue').textContent()]).toEqual(
      buttons,
    )
    await p.shot(`locale-${locale}`)
    await p.close()
  })

  it('serves a blank tracking start page', async () => {
    const context = await browser.newContext()
    const page = await context.newPage()
    await page.goto(`${servers.green.origin}/trace.html`)
    expect(await page.title()).toBe('Blank Window')
    expect(await page.locator('h1').textContent()).toBe('This is a blank window loading local file!')
    await context.close()
  })
})

describe('build output', () => {
  it('holds the files the shell embeds, under the names it serves', () => {
    const assets = readdirSync(join(dist, 'assets'))
    for (const name of ['index', 'blue', 'green', 'orange', 'cyan']) {
      expect(assets.filter((f) => new RegExp(`^${name}-[\\w-]+\\.css$`).test(f)), name).toHaveLength(1)
    }
    expect(assets.filter((f) => /^index-[\w-]+\.js$/.test(f))).toHaveLength(1)
    for (const file of ['index.html', 'trace.html', 'font/Nunito Sans-Bold600.ttf', 'font/Nunito Sans-Bold700.ttf', 'font/OFL.txt']) {
      expect(existsSync(join(dist, file)), file).toBe(true)
    }
    for (const theme of ['blue', 'green', 'orange', 'cyan']) {
      for (const picture of ['error', 'succeed']) {
        expect(pngSize(join(dist, theme, `${picture}.png`))).toEqual({ width: 180, height: 120 })
      }
    }
    for (const slide of appResource.slides) {
      expect(pngSize(join(dist, 'slides', slide.image))).toEqual({ width: 1172, height: 500 })
    }
  })
})
