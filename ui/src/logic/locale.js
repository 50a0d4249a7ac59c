// Language choice and message lookup for the page's texts.

const PREFIX_CODES = ['en', 'fr', 'de', 'it', 'es', 'pt']

export function chooseLanguage(tag) {
  if (!tag) return 'en'
  if (tag === 'zh-CN') return 'zh_CN'
  if (tag === 'zh-TW') return 'zh_TW'
  const prefix = PREFIX_CODES.find((code) => tag.startsWith(code))
  return prefix ?? tag
}

// ja-JP-x → ja-JP → ja → en
export function fallbackChain(code) {
  const chain = []
  let current = code
  while (current) {
    chain.push(current)
    const cut = current.lastIndexOf('-')
    current = cut > 0 ? current.slice(0, cut) : ''
  }
  if (!chain.includes('en')) chain.push('en')
  return chain
}

export function fillPlaceholders(text, params) {
  if (!params) return text
  return text.replace(/%\{(\w+)\}/g, (whole, name) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole,
  )
}

export function lookupMessage(tables, code, key, params) {
  for (const candidate of fallbackChain(code)) {
    const table = tables[candidate]
    if (table && Object.prototype.hasOwnProperty.call(table, key)) {
      return fillPlaceholders(table[key], params)
    }
  }
  return fillPlaceholders(key, params)
}

// Adds per-locale texts (the slide texts) to the message tables, creating a
// table for a locale that has no message file of its own.
export function mergeTexts(tables, textsByLocale) {
  for (const [code, texts] of Object.entries(textsByLocale ?? {})) {
    tables[code] = { ...(tables[code] ?? {}), ...texts }
  }
  return tables
}

// Message files arrive as `{ './lang/de.json': {...} }` from the bundler.
export function tablesFromFiles(files) {
  const tables = {}
  for (const [path, content] of Object.entries(files)) {
    const code = path.replace(/^.*\//, '').replace(/\.json$/, '')
    tables[code] = { ...(content.default ?? content) }
  }
  return tables
}

export function createTranslator(tables, code) {
  return (key, params) => lookupMessage(tables, code, key, params)
}
