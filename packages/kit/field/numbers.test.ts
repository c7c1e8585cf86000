import { describe, expect, it } from 'vitest'
import { acceptsPhoneText, clampNumber, fitHeight, groupPhone, localDigits, parseNumberText, roundHalfUp, stepNumber, storedPhone } from './numbers'
import { nextChoice } from './roving'

describe('parseNumberText', () => {
  it.each([
    ['1,234,567', 'en', 1234567],
    ['1,5', 'en', 1.5],
    ['1,234.5', 'en', 1234.5],
    ['1 234,4', 'ru', 1234.4],
    ['1\u00a0234,4', 'uz', 1234.4],
    ['1,234', 'ru', 1.234],
    ['1,234', 'en', 1234],
    ["12'500", 'en', 12500],
    ['\u22125', 'en', -5],
    ['\u20133', 'ru', -3],
    ['', 'en', null],
    ['-', 'en', null],
    ['.', 'en', null],
    ['12a', 'en', null],
    ['1.2.3', 'en', null],
    ['--1', 'en', null],
  ])('%j in %s reads %j', (text, lang, value) => {
    expect(parseNumberText(text, lang)).toBe(value)
  })

  it.each([
    [2.5, 3],
    [2.4, 2],
    [-2.5, -2],
    [1.5, 2],
  ])('rounds %d half up to %d', (v, r) => {
    expect(roundHalfUp(v)).toBe(r)
  })

  it('clamps then rounds', () => {
    expect(clampNumber(150, undefined, 100)).toBe(100)
    expect(clampNumber(0.4, 1, 10)).toBe(1)
    expect(clampNumber(5.5)).toBe(6)
  })
})

describe('stepNumber', () => {
  it.each([
    ['up from empty lands on min', null, 1, 1, { step: 1, min: 1 }, 1],
    ['down from empty lands on max', null, -1, 1, { step: 5, max: 50 }, 50],
    ['up from empty without min lands on 0', null, 1, 1, { step: 1 }, 0],
    ['shift+up by ten', 5, 1, 10, { step: 1 }, 15],
    ['shift+up clamped to max', 5, 1, 10, { step: 1, max: 12 }, 12],
    ['down clamped to min', 2, -1, 10, { step: 1, min: 0 }, 0],
  ] as const)('%s', (_name, model, d, m, limits, expected) => {
    expect(stepNumber(model, d, m, limits)).toBe(expected)
  })
})

describe('phone digits', () => {
  it.each([
    ['+998 90 123-45-67', '901234567'],
    ['8 90 123 45 67', '901234567'],
    ['998901234567', '901234567'],
    ['90 123 45 67 89', '901234567'],
    ['  901', '901'],
    ['99890', '99890'],
    ['', ''],
  ])('%j keeps %j', (text, digits) => {
    expect(localDigits(text)).toBe(digits)
  })

  it.each([
    ['901234567', '90 123 45 67', '+998901234567'],
    ['9012', '90 12', '+9989012'],
    ['', '', ''],
  ])('%j shows %j and stores %j', (digits, shown, stored) => {
    expect(groupPhone(digits)).toBe(shown)
    expect(storedPhone(digits)).toBe(stored)
  })

  it.each([
    ['+998 (90) 123-45-67', true],
    ['abc', false],
    ['90 12x', false],
  ])('%j accepted: %s', (text, ok) => {
    expect(acceptsPhoneText(text)).toBe(ok)
  })
})

describe('fitHeight', () => {
  it.each([
    [20, 14, 3, 12, 30, 74, false],
    [20, 14, 3, 12, 120, 120, false],
    [20, 14, 3, 12, 400, 254, true],
  ])('line %d pad %d rows %d..%d content %d is %d high', (line, pad, rows, maxRows, content, height, scroll) => {
    expect(fitHeight(line, pad, rows, maxRows, content)).toEqual({ height, scroll })
  })
})

describe('nextChoice', () => {
  it.each([
    ['ArrowRight', 2, [false, false, false], 0],
    ['ArrowLeft', 0, [false, false, false], 2],
    ['ArrowDown', 0, [false, true, false], 2],
    ['ArrowUp', -1, [false, false], 1],
    ['Enter', 0, [false, false], null],
    ['ArrowRight', 0, [true, true], null],
  ])('%s from %d over %j goes to %j', (key, current, disabled, next) => {
    expect(nextChoice(key, current, disabled)).toBe(next)
  })
})
