// Renders the page pictures from their SVG sources into public/, where the
// page build picks them up. The outcome pictures (a laptop with a success or
// warning mark) are drawn once and coloured per theme; their SVGs are written
// beside the template so every picture has its source in the tree.
//
//   node art/render.mjs        (needs rsvg-convert from librsvg2-bin)
import { execFileSync } from 'node:child_process'
import { mkdirSync, readdirSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

const art = dirname(fileURLToPath(import.meta.url))
const pub = join(art, '..', 'public')

// dark: laptop frame (the theme's primary colour); accent: base and mark
// (button colour); light: screen details and shadow (progress track colour).
const THEME_COLOURS = {
  blue: { dark: '#052D62', accent: '#0781FC', light: '#E1F1FF' },
  green: { dark: '#1F382B', accent: '#0BC86C', light: '#CFE7DB' },
  orange: { dark: '#3D3024', accent: '#FD8200', light: '#FFEFDE' },
  cyan: { dark: '#1F382B', accent: '#20CDB9', light: '#B8F9F1' },
}
const WARNING_RED = '#F5544A'

function laptop({ dark, accent, light }, kind) {
  const mark =
    kind === 'succeed'
      ? `<circle cx="136" cy="26" r="17" fill="${accent}" stroke="#ffffff" stroke-width="3"/>
  <path d="M128 26.5 L134 32.5 L144.5 21" fill="none" stroke="#ffffff" stroke-width="3.5" stroke-linecap="round" stroke-linejoin="round"/>`
      : `<circle cx="136" cy="26" r="17" fill="${WARNING_RED}" stroke="#ffffff" stroke-width="3"/>
  <path d="M136 17.5 V28" stroke="#ffffff" stroke-width="3.5" stroke-linecap="round"/>
  <circle cx="136" cy="34" r="2.3" fill="#ffffff"/>`
  const barFill = kind === 'succeed' ? 74 : 44
  const barColour = kind === 'succeed' ? accent : WARNING_RED
  return `<svg xmlns="http://www.w3.org/2000/svg" width="180" height="120" viewBox="0 0 180 120">
  <ellipse cx="90" cy="104" rx="66" ry="6" fill="${light}"/>
  <circle cx="26" cy="36" r="3" fill="${accent}" opacity="0.35"/>
  <circle cx="160" cy="70" r="4" fill="${accent}" opacity="0.25"/>
  <circle cx="34" cy="64" r="2" fill="${dark}" opacity="0.2"/>
  <rect x="38" y="20" width="104" height="68" rx="6" fill="${dark}"/>
  <rect x="43" y="25" width="94" height="58" rx="3" fill="#ffffff"/>
  <rect x="52" y="34" width="22" height="16" rx="3" fill="${light}"/>
  <path d="M60 38 L67 42 L60 46 Z" fill="${accent}"/>
  <rect x="79" y="35" width="44" height="5" rx="2.5" fill="${light}"/>
  <rect x="79" y="44" width="30" height="4" rx="2" fill="${light}"/>
  <rect x="52" y="64" width="74" height="6" rx="3" fill="${light}"/>
  <rect x="52" y="64" width="${barFill}" height="6" rx="3" fill="${barColour}"/>
  <path d="M24 88 H156 L149 98 Q148 99.5 146 99.5 H34 Q32 99.5 31 98 Z" fill="${accent}"/>
  <rect x="76" y="88" width="28" height="3.5" rx="1.75" fill="${dark}" opacity="0.3"/>
  ${mark}
</svg>
`
}

function render(svg, png) {
  mkdirSync(dirname(png), { recursive: true })
  execFileSync('rsvg-convert', [svg, '-o', png])
}

mkdirSync(join(art, 'outcome'), { recursive: true })
for (const [theme, colours] of Object.entries(THEME_COLOURS)) {
  for (const kind of ['error', 'succeed']) {
    const svg = join(art, 'outcome', `${theme}-${kind}.svg`)
    writeFileSync(svg, laptop(colours, kind))
    render(svg, join(pub, theme, `${kind}.png`))
  }
}
for (const file of readdirSync(join(art, 'slides')).filter((f) => f.endsWith('.svg'))) {
  render(join(art, 'slides', file), join(pub, 'slides', file.replace(/\.svg$/, '.png')))
}
