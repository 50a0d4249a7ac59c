// Builds the page as it would be for a product whose resources name no theme.
import { readFileSync } from 'node:fs'
import { mergeConfig } from 'vite'
import base from '../../../vite.config.js'

const withoutTheme = {
  name: 'resources-without-theme',
  enforce: 'pre',
  load(id) {
    if (!id.endsWith('/src/config/app-resource.json')) return null
    const resource = JSON.parse(readFileSync(id, 'utf8'))
    delete resource.theme
    return JSON.stringify(resource)
  },
}

export default mergeConfig(base, { plugins: [withoutTheme] })
