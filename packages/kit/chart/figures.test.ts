import { describe, expect, it } from 'vitest'
import { changeOf, deltaDirection, deltaText, deltaTone, escapeMarkup, shareText, sortRows, sparkPoints } from './figures'

describe('change', () => {
  it.each([
    [120, 100, false, 20],
    [100, 0, false, null],
    [null, 100, false, null],
    [90, 100, false, -10],
    [1, 3, false, -66.7],
    [62.5, 60, true, 2.5],
    ['0.3', '0.1', true, 0.2],
    [101, 600, false, -83.2],
  ])('%j against %j (points %s) is %j', (value, previous, points, change) => {
    expect(changeOf(value, previous, points)).toBe(change)
  })

  it.each([
    [0.04, 'flat', false, 'neutral'],
    [-0.05, 'down', false, 'bad'],
    [-3, 'down', true, 'good'],
    [null, 'flat', false, 'neutral'],
    [NaN, 'flat', false, 'neutral'],
    [2, 'up', false, 'good'],
  ])('%j goes %s; inverse %s is %s', (value, direction, inverse, tone) => {
    const d = deltaDirection(value)
    expect(d).toBe(direction)
    expect(deltaTone(d, inverse)).toBe(tone)
  })

  it.each([
    [20, false, '+20%'],
    [-3.25, false, '\u22123.3%'],
    [2.5, true, '+2.5 pp'],
    [null, false, '—'],
  ])('%j (points %s) reads %s', (value, points, text) => {
    expect(deltaText(value, 'en', 1, points)).toBe(text)
  })
})

describe('sparkPoints', () => {
  it('joins across a missing value', () => {
    expect(sparkPoints([5, null, 7], 106, 32)).toEqual([
      [3, 29],
      [103, 3],
    ])
  })
  it('draws nothing for one value and a flat middle line for equal ones', () => {
    expect(sparkPoints([5], 100, 32)).toEqual([])
    expect(sparkPoints([4, 4, 4], 100, 32).map(([, y]) => y)).toEqual([16, 16, 16])
  })
})

describe('shares and sorting', () => {
  it.each([
    [0.2, '<1%'],
    [99.7, '>99%'],
    [100, '100%'],
    [0, '0%'],
    [42.4, '42%'],
  ])('share %d shows %s', (value, text) => {
    expect(shareText(value, 'en')).toBe(text)
  })

  it('sorts numbers numerically and text by the locale without touching the input', () => {
    const rows = [
      { n: 10, s: 'b' },
      { n: 9, s: 'a' },
      { n: 100, s: null },
    ]
    expect(sortRows(rows, '-n').map((r) => r.n)).toEqual([100, 10, 9])
    expect(sortRows(rows, 's').map((r) => r.s)).toEqual([null, 'a', 'b'])
    expect(rows.map((r) => r.n)).toEqual([10, 9, 100])
  })

  it('escapes markup in tooltip texts', () => {
    expect(escapeMarkup(`<b>"A&B's"</b>`)).toBe('&lt;b&gt;&quot;A&amp;B&#39;s&quot;&lt;/b&gt;')
  })
})
