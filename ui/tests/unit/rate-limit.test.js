import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { rateLimit } from '../../src/logic/rate-limit.js'

describe('rate limit', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('runs the first call at once and only the latest held call at the end of the window', () => {
    const seen = []
    const limited = rateLimit((v) => seen.push(v), 150)
    limited(1)
    expect(seen).toEqual([1])
    limited(2)
    limited(3)
    vi.advanceTimersByTime(149)
    expect(seen).toEqual([1])
    vi.advanceTimersByTime(1)
    expect(seen).toEqual([1, 3])
    // The held call opened a new window.
    limited(4)
    expect(seen).toEqual([1, 3])
    vi.advanceTimersByTime(150)
    expect(seen).toEqual([1, 3, 4])
    // A quiet window closes; the next call runs at once again.
    vi.advanceTimersByTime(150)
    limited(5)
    expect(seen).toEqual([1, 3, 4, 5])
  })

  it('drops a held call when cancelled', () => {
    const seen = []
    const limited = rateLimit((v) => seen.push(v), 150)
    limited(1)
    limited(2)
    limited.cancel()
    vi.advanceTimersByTime(1000)
    expect(seen).toEqual([1])
    limited(3)
    expect(seen).toEqual([1, 3])
  })
})
