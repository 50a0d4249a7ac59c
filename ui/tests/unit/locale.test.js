import { readdirSync, readFileSync } from 'node:fs'
import { describe, expect, it } from 'vitest'
import appResource from '../../src/config/app-resource.json'
import {
  chooseLanguage,
  createTranslator,
  fallbackChain,
  lookupMessage,
  mergeTexts,
  tablesFromFiles,
} from '../../src/logic/locale.js'

const langDir = new URL('../../src/lang/', import.meta.url)
const files = Object.fromEntries(
  readdirSync(langDir).map((f) => [`./lang/${f}`, JSON.parse(readFileSync(new URL(f, langDir), 'utf8'))]),
)
const KEYS = [
  'Getting installation information',
  'Downloading',
  'Installing',
  'please be patient...',
  'OK',
  'Continue',
  'Quit',
  'Retry',
  'Are you sure you want to exit the installation ?',
  '%{app} Installer',
]
const MESSAGE_CODES =
  'ar az bg br bs ca cs da de el en es eu fa fi fil fr gl he hi hr hu hy id it ja jv ka ko mk ms mt nl no pl pt ro ru sk sv ta th tr ua vi zh_CN zh_TW zu'.split(
    ' ',
  )
const SLIDE_CODES =
  'ca da de en es fil fr hi hy it ja ka ko nl pl pt ro ru sr ta te th tr uk zh_CN zh_TW'.split(' ')

function pageTables() {
  return mergeTexts(tablesFromFiles(files), appResource.locale)
}

describe('language choice', () => {
  it.each([
    [undefined, 'en'],
    ['', 'en'],
    ['zh-CN', 'zh_CN'],
    ['zh-TW', 'zh_TW'],
    ['zh-HK', 'zh-HK'],
    ['zh', 'zh'],
    ['en-GB', 'en'],
    ['pt-BR', 'pt'],
    ['de-AT', 'de'],
    ['fr-CA', 'fr'],
    ['es-419', 'es'],
    ['it', 'it'],
    ['ja-JP', 'ja-JP'],
    ['ru-RU', 'ru-RU'],
    ['EN-US', 'EN-US'],
    ['enx', 'en'],
  ])('%s → %s', (tag, code) => {
    expect(chooseLanguage(tag)).toBe(code)
  })
})

describe('message lookup', () => {
  it('shortens the code at hyphens, then falls back to English', () => {
    expect(fallbackChain('ja-JP')).toEqual(['ja-JP', 'ja', 'en'])
    expect(fallbackChain('sr-Latn-RS')).toEqual(['sr-Latn-RS', 'sr-Latn', 'sr', 'en'])
    expect(fallbackChain('en')).toEqual(['en'])
  })

  it.each([
    ['en', 'Quit', 'Exit'],
    ['en', 'Getting installation information', 'Retrieving installation info'],
    ['en', 'Are you sure you want to exit the installation ?', 'Are you sure you want to exit the installation?'],
    ['ja-JP', 'Retry', '再試行'],
    ['zh-HK', 'Retry', 'Retry'],
    ['pt', 'Quit', 'Sair'],
    ['ar', 'Continue', 'متابعة'],
    ['ar', '%{app} Installer', 'Vexlo Installer'],
    ['ar', 'slideItem00', appResource.locale.en.slideItem00],
    ['sr', 'slideItem01', appResource.locale.sr.slideItem01],
    ['sr', 'Retry', 'Retry'],
    ['de', '%{app} Installer', 'Vexlo Installationsprogramm'],
    ['de', 'failed to download file', 'failed to download file'],
  ])('%s: %s → %s', (code, key, text) => {
    expect(createTranslator(pageTables(), code)(key, { app: 'Vexlo' })).toBe(text)
  })

  it('leaves placeholders without a value alone', () => {
    expect(lookupMessage({ en: { k: '%{app} and %{other}' } }, 'en', 'k', { app: 'A' })).toBe('A and %{other}')
  })

  it('merges slide texts into existing tables and creates missing ones', () => {
    const tables = mergeTexts({ de: { Retry: 'Erneut' } }, { de: { slideItem00: 'x' }, te: { slideItem00: 'y' } })
    expect(tables).toEqual({ de: { Retry: 'Erneut', slideItem00: 'x' }, te: { slideItem00: 'y' } })
  })
})

describe('shipped message tables', () => {
  it('has one file per language with all keys (Arabic without the title)', () => {
    const tables = tablesFromFiles(files)
    expect(Object.keys(tables).sort()).toEqual([...MESSAGE_CODES].sort())
    for (const code of MESSAGE_CODES) {
      const expected = code === 'ar' ? KEYS.filter((k) => k !== '%{app} Installer') : KEYS
      expect(Object.keys(tables[code]).sort(), code).toEqual([...expected].sort())
      for (const text of Object.values(tables[code])) expect(text.trim(), code).not.toBe('')
      if (code !== 'ar') expect(tables[code]['%{app} Installer'], code).toContain('%{app}')
    }
  })

  it('has the four slide texts for each slide locale', () => {
    expect(Object.keys(appResource.locale).sort()).toEqual([...SLIDE_CODES].sort())
    for (const code of SLIDE_CODES) {
      expect(Object.keys(appResource.locale[code]).sort(), code).toEqual([
        'slideItem00',
        'slideItem01',
        'slideItem02',
        'slideItem03',
      ])
    }
  })
})
