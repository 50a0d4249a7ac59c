import { createApp } from 'vue'
import App from './App.vue'
import appResource from './config/app-resource.json'
import { registerFonts } from './fonts.js'
import { chooseTheme } from './logic/theme.js'
import blueSheet from './themes/blue.css?url'
import cyanSheet from './themes/cyan.css?url'
import greenSheet from './themes/green.css?url'
import orangeSheet from './themes/orange.css?url'
import './styles/base.css'

const THEME_SHEETS = { blue: blueSheet, green: greenSheet, orange: orangeSheet, cyan: cyanSheet }

registerFonts()

const theme = chooseTheme(appResource)
const link = document.createElement('link')
link.rel = 'stylesheet'
link.href = THEME_SHEETS[theme.colours]
document.head.appendChild(link)

createApp(App, { theme }).mount('#app')
