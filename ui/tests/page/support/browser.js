import { chromium } from 'playwright-core'

// Debian's Chromium; the test never fetches a browser of its own.
export const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium'

export function launchChromium() {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  })
}
