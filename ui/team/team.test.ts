import { describe, expect, it } from 'vitest'
import { hourShare, signedPoints } from './team'

describe('the team pages’ figures', () => {
  it.each([
    [4, '+4'],
    [-1, '\u22121'],
    [0, '0'],
  ])('writes a change of %i points as %s', (delta, text) => {
    expect(signedPoints(delta)).toBe(text)
  })

  it('paints each hour against the busiest one, and nothing without calls', () => {
    const hours = Array.from({ length: 24 }, (_, hour) => (hour === 10 ? 8 : hour === 11 ? 2 : 0))
    expect([hourShare(hours, 10), hourShare(hours, 11), hourShare(hours, 12)]).toEqual([1, 0.25, 0])
    expect(hourShare(new Array(24).fill(0), 10)).toBe(0)
    expect(hourShare(undefined, 10)).toBe(0)
  })
})
