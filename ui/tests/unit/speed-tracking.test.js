import { describe, expect, it } from 'vitest'
import { speedText } from '../../src/logic/speed.js'
import { trackingAddress } from '../../src/logic/tracking.js'

describe('speed text', () => {
  it.each([
    ['40 % of 10 MiB after 4 s', (10485760 * 40) / 100, 4000, '1.00 MB/s'],
    ['900 KB/s', 900 * 1024, 1000, '900.00 KB/s'],
    ['exactly 1000 KB/s stays in KB/s', 1000 * 1024, 1000, '1000.00 KB/s'],
    ['1001 KB/s', 1001 * 1024, 1000, '0.98 MB/s'],
    ['512 KB/s', 512 * 1024 * 3, 3000, '512.00 KB/s'],
    ['1.25 MB/s', 1.25 * 1024 * 1024 * 2, 2000, '1.25 MB/s'],
    ['nothing yet', 0, 1000, '0.00 KB/s'],
    ['no time elapsed', 5000, 0, '0.00 KB/s'],
  ])('%s', (_, bytes, ms, text) => {
    expect(speedText(bytes, ms)).toBe(text)
  })
})

describe('tracking addresses', () => {
  const profile = {
    mac: {
      trace: {
        download: 'https://t.example/loading.html',
        install: 'https://t.example/installing.html',
        success: 'https://t.example/success.html',
        error: 'https://t.example/error.html',
      },
    },
  }

  it.each([
    ['download', '', 'https://t.example/loading.html?state=Downloading&nocache=42'],
    ['install', '', 'https://t.example/installing.html?state=Installing&nocache=42'],
    ['success', '', 'https://t.example/success.html?state=success&nocache=42'],
    ['failure', '', 'https://t.example/error.html?state=error&nocache=42'],
    ['parse', '', null],
    ['none', '', null],
    ['parse', 'https://o.example/t', 'https://o.example/t?state=Parsing&nocache=42'],
    ['failure', 'https://o.example/t', 'https://o.example/t?state=error&nocache=42'],
    ['download', 'https://o.example/t?src=app', 'https://o.example/t?src=app?state=Downloading&nocache=42'],
  ])('%s with override %j', (state, override, url) => {
    expect(trackingAddress(profile, override, state, 42)).toBe(url)
  })

  it('has no address when the profile lacks the page', () => {
    expect(trackingAddress({ mac: {} }, '', 'download', 1)).toBeNull()
  })
})
