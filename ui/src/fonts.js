// The font files are served by the shell under fixed names (see
// vite.config.js); registering the faces from script keeps the bundler from
// trying to resolve those names at build time.
const FACES = [
  ['Nunito Sans-Regular', '/font/Nunito Sans-Bold600.ttf'],
  ['Nunito Sans-Bold', '/font/Nunito Sans-Bold700.ttf'],
]

export function registerFonts(fontSet = document.fonts) {
  for (const [family, path] of FACES) {
    fontSet.add(new FontFace(family, `url("${encodeURI(path)}") format("truetype")`))
  }
}
