import { describe, expect, it } from 'vitest'
import { avatarColourIndex, clampPercent, keyLabel, progressPercent, segmentShares, splitKeys } from './display'

describe('avatarColourIndex', () => {
  it('stays within the first seven chart colours and is stable', () => {
    for (const name of ['Aziza Karimova', 'Bobur', '', 'Дилноза', 'x'.repeat(500)]) {
      const n = avatarColourIndex(name)
      expect(n).toBeGreaterThanOrEqual(1)
      expect(n).toBeLessThanOrEqual(7)
      expect(avatarColourIndex(name)).toBe(n)
    }
  })

  it('hashes UTF-16 units with 32-bit wrap-around', () => {
    // "ab": 97 * 31 + 98 = 3105 → 3105 mod 7 = 4 → colour 5
    expect(avatarColourIndex('ab')).toBe(5)
    expect(avatarColourIndex('')).toBe(1)
  })
})

describe('progress', () => {
  it.each([
    [90, 0, 0, 0],
    [120, 100, 120, 100],
    [-5, 100, -5, 0],
    [25, 50, 50, 50],
  ])('value %d of %d is %d%%, drawn %d%%', (value, max, percent, drawn) => {
    expect(progressPercent(value, max)).toBe(percent)
    expect(clampPercent(progressPercent(value, max))).toBe(drawn)
  })

  it('splits segments by their non-negative share', () => {
    expect(segmentShares([{ value: 1 }, { value: 3 }, { value: -2 }])).toEqual([25, 75, 0])
    expect(segmentShares([{ value: 0 }, { value: 0 }])).toEqual([0, 0])
  })
})

describe('key caps', () => {
  it.each([
    ['mod+k', ['mod', 'k']],
    ['g l', ['g', 'l']],
    ['shift++', ['shift', '+']],
    ['+', ['+']],
    ['mod+shift+enter', ['mod', 'shift', 'enter']],
  ])('%s splits into %j', (text, keys) => {
    expect(splitKeys(text)).toEqual(keys)
  })

  it.each([
    ['mod', true, '⌘'],
    ['mod', false, 'Ctrl'],
    ['shift', true, '⇧'],
    ['alt', false, 'Alt'],
    ['ctrl', true, '⌃'],
    ['enter', false, '↵'],
    ['esc', false, 'Esc'],
    ['escape', true, 'Esc'],
    ['backspace', false, '⌫'],
    [' ', false, 'Space'],
    ['k', false, 'K'],
    ['pageDown', false, 'PageDown'],
    ['?', false, '?'],
  ])('%j on Apple=%s shows %s', (name, apple, label) => {
    expect(keyLabel(name, apple)).toBe(label)
  })
})
