import { readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import vue from '@vitejs/plugin-vue'
import { defineConfig } from 'vite'
import appInfo from './src/config/app-info.json' with { type: 'json' }

const root = dirname(fileURLToPath(import.meta.url))
const fontPackage = join(root, 'node_modules/@expo-google-fonts/nunito-sans')

// The page's fonts come from the font package; the shell serves them under
// these exact names, with the licence beside them.
const FONT_FILES = {
  'font/Nunito Sans-Bold600.ttf': '600SemiBold/NunitoSans_600SemiBold.ttf',
  'font/Nunito Sans-Bold700.ttf': '700Bold/NunitoSans_700Bold.ttf',
  'font/OFL.txt': 'LICENSE_FONT',
}

function pageFonts() {
  return {
    name: 'page-fonts',
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const wanted = decodeURIComponent((req.url ?? '').split('?')[0]).replace(/^\//, '')
        const source = FONT_FILES[wanted]
        if (!source) return next()
        res.setHeader('Content-Type', wanted.endsWith('.ttf') ? 'font/ttf' : 'text/plain; charset=utf-8')
        res.end(readFileSync(join(fontPackage, source)))
      })
    },
    generateBundle() {
      for (const [fileName, source] of Object.entries(FONT_FILES)) {
        this.emitFile({ type: 'asset', fileName, source: readFileSync(join(fontPackage, source)) })
      }
    },
  }
}

// The document title matches the installer's own product name.
function productTitle() {
  return {
    name: 'product-title',
    transformIndexHtml: (html) => html.replace('%PRODUCT_TITLE%', `${appInfo.name} Installer`),
  }
}

export default defineConfig({
  base: '/',
  plugins: [vue(), pageFonts(), productTitle()],
  build: {
    // Theme style sheets must stay files of their own, however small.
    assetsInlineLimit: 0,
    rollupOptions: {
      input: {
        index: join(root, 'index.html'),
        trace: join(root, 'trace.html'),
      },
    },
  },
  test: {
    include: ['tests/**/*.test.js'],
    testTimeout: 60000,
    hookTimeout: 120000,
  },
})
