import { describe, expect, it } from 'vitest'
import { hasMoreRight, revealScroll, verticalMask } from './measure'

describe('scroll hints', () => {
  it.each([
    [0, 300, 600, true],
    [298, 300, 600, true],
    [299, 300, 600, false],
    [300, 300, 600, false],
    [0, 300, 301, false],
  ])('at %d with %d of %d more lies right: %s', (scrollLeft, clientWidth, scrollWidth, more) => {
    expect(hasMoreRight({ scrollLeft, clientWidth, scrollWidth })).toBe(more)
  })

  it.each([
    [0, 100, 100, null],
    [0, 100, 300, 'bottom'],
    [50, 100, 300, 'both'],
    [200, 100, 300, 'top'],
  ])('mask at %d, %d of %d fades %s', (t, v, s, edges) => {
    const mask = verticalMask(t, v, s)
    if (edges === null) return expect(mask).toBeUndefined()
    expect(mask?.startsWith(`linear-gradient(to bottom, ${edges === 'bottom' ? '#000' : 'transparent'} 0`)).toBe(true)
    expect(mask?.endsWith(`${edges === 'top' ? '#000' : 'transparent'} 100%)`)).toBe(true)
  })
})

describe('revealScroll', () => {
  it.each([
    [10, 80, 50, 300, 0],
    [100, 180, 90, 300, 84],
    [400, 480, 100, 300, 196],
    [150, 200, 100, 300, null],
  ])('item %d–%d in view %d+%d scrolls to %j', (left, right, view, width, to) => {
    expect(revealScroll(left, right, view, width)).toBe(to)
  })
})
