import { inject } from 'vue'
import { chooseLanguage, createTranslator, mergeTexts, tablesFromFiles } from './logic/locale.js'

const messageFiles = import.meta.glob('./lang/*.json', { eager: true, import: 'default' })

export const TRANSLATE = Symbol('translate')

// The page's translator for the system language, with the per-locale texts
// of the page resources (the slide texts) added to the message tables.
export function pageTranslator(languageTag, extraTexts) {
  const tables = mergeTexts(tablesFromFiles(messageFiles), extraTexts)
  return createTranslator(tables, chooseLanguage(languageTag))
}

export function useTranslate() {
  return inject(TRANSLATE)
}
