// Average download speed since the meter started, as shown under the
// progress bar: KB/s up to 1000 KB/s, MB/s above that.
export function speedText(bytes, elapsedMs) {
  const seconds = elapsedMs / 1000
  const kb = seconds > 0 ? bytes / 1024 / seconds : 0
  if (kb > 1000) return `${(kb / 1024).toFixed(2)} MB/s`
  return `${kb.toFixed(2)} KB/s`
}
