import { describe, expect, it } from 'vitest'
import appInfo from '../../src/config/app-info.json'
import { hasExtraInfo, installArgs, profileValue } from '../../src/logic/profile.js'
import { chooseTheme } from '../../src/logic/theme.js'

describe('profile lookup', () => {
  const mac = { feedURL: 'https://mac.example/feed.yml', name: 'mac name' }

  it.each([
    ['top-level text wins', { name: 'Top', mac }, 'name', 'Top'],
    ['empty text falls through', { feedURL: '', mac }, 'feedURL', mac.feedURL],
    ['0 falls through', { feedURL: 0, mac }, 'feedURL', mac.feedURL],
    ['false falls through', { feedURL: false, mac }, 'feedURL', mac.feedURL],
    ['null falls through', { feedURL: null, mac }, 'feedURL', mac.feedURL],
    ['absent falls through', { mac }, 'feedURL', mac.feedURL],
    ['non-empty top-level value takes precedence', { feedURL: 'https://top/feed.yml', mac }, 'feedURL', 'https://top/feed.yml'],
    ['missing everywhere', { mac }, 'brand', undefined],
    ['no mac object', { name: '' }, 'name', undefined],
  ])('%s', (_, profile, key, expected) => {
    expect(profileValue(profile, key)).toBe(expected)
  })

  it('builds the install arguments from the shipped profile', () => {
    expect(installArgs(appInfo)).toEqual({
      name: 'Quorvia Vexlo Video Downloader',
      appId: 'com.quorvia.vexlo',
      feedUrl: 'https://www.quorvia.example/vexlo-video-downloader-mac/latest-mac.yml',
      business: 'video',
      product: 'vexlo',
      brand: 'quorvia',
    })
    expect(profileValue(appInfo, 'trace').download).toMatch(/\/install-tracking\/mac-vxvd-loading100\.html$/)
  })

  it('sees extraInfo only at the top level, whatever its value', () => {
    expect(hasExtraInfo(appInfo)).toBe(false)
    expect(hasExtraInfo({ mac: { extraInfo: { a: 1 } } })).toBe(false)
    expect(hasExtraInfo({ extraInfo: { channel: 'web' } })).toBe(true)
    expect(hasExtraInfo({ extraInfo: null })).toBe(true)
  })
})

describe('theme choice', () => {
  it.each([
    [{ theme: 'green' }, 'green', 'green'],
    [{ theme: 'cyan' }, 'cyan', 'cyan'],
    [{}, 'blue', 'blue'],
    [{ theme: '' }, 'blue', 'blue'],
    [{ theme: 'purple' }, 'blue', 'purple'],
  ])('%j → colours %s, pictures under /%s/', (resource, colours, folder) => {
    const theme = chooseTheme(resource)
    expect(theme.colours).toBe(colours)
    expect(theme.errorPicture).toBe(`/${folder}/error.png`)
    expect(theme.successPicture).toBe(`/${folder}/succeed.png`)
  })
})
