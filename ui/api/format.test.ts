import { describe, expect, it } from 'vitest'
import { daysSince, formatCallTimer, formatCompactCount, formatMinutesShort, isOverdue } from './format'

describe('the desk’s short forms', () => {
  it.each([
    [3725, '1:02:05'],
    [65, '1:05'],
    [0.4, '0:00'],
    [-5, '0:00'],
    [null, '0:00'],
  ])('formatCallTimer(%o) → %s', (seconds, expected) => {
    expect(formatCallTimer(seconds)).toBe(expected)
  })

  it.each([
    [2_000_000, '2M'],
    [2_500_000, '2.5M'],
    [1500, '2K'],
    [-1500, '-1K'],
    [999, '999'],
    [null, '0'],
  ])('formatCompactCount(%o) → %s', (n, expected) => {
    expect(formatCompactCount(n)).toBe(expected)
  })

  it.each([
    [2880, '2 d'],
    [125, '2h 5min'],
    [120, '2h'],
    [59.6, '1h'],
    [45, '45 min'],
    [-3, '0 min'],
  ])('formatMinutesShort(%o) → %s', (minutes, expected) => {
    expect(formatMinutesShort(minutes)).toBe(expected)
  })

  it('counts whole days and overdue instants against now', () => {
    const now = Date.parse('2026-12-08T12:00:00Z')
    expect(daysSince('2026-12-06T13:00:00Z', now)).toBe(1)
    expect(daysSince(null, now)).toBe(0)
    expect(isOverdue('2026-12-08T11:59:59Z', now)).toBe(true)
    expect(isOverdue('2026-12-08T12:00:01Z', now)).toBe(false)
    expect(isOverdue(undefined, now)).toBe(false)
  })
})
