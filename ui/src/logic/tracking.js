import { profileValue } from './profile.js'

// Tracker state → the name the tracking page receives, and the profile's
// tracking entry for it (parsing has no page of its own).
export const TRACKER_STATES = {
  none: { reported: 'none', entry: null },
  parse: { reported: 'Parsing', entry: null },
  download: { reported: 'Downloading', entry: 'download' },
  install: { reported: 'Installing', entry: 'install' },
  failure: { reported: 'error', entry: 'error' },
  success: { reported: 'success', entry: 'success' },
}

// The address to load for a tracker state, or null when there is none.
// "?state=" is appended even when the address already carries a query: the
// tracking pages read the state that way.
export function trackingAddress(profile, override, state, nowMs) {
  const info = TRACKER_STATES[state]
  if (!info) return null
  const base = override || (info.entry ? profileValue(profile, 'trace')?.[info.entry] : null)
  if (!base) return null
  return `${base}?state=${info.reported}&nocache=${nowMs}`
}
