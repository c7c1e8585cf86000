import { describe, expect, it } from 'vitest'
import {
  approxMoney,
  formatAmount,
  formatCompactAmount,
  formatCount,
  formatDelta,
  formatFileSize,
  formatMinutes,
  formatMoney,
  formatNumber,
  formatPercent,
  formatPhone,
  initialsOf,
  parseMoney,
  pickIndex,
  type MoneyOptions,
} from './format'

const NB = '\u00a0'
const MINUS = '\u2212'

describe('formatMoney', () => {
  it.each<[unknown, 'UZS' | 'USD', string, MoneyOptions, string]>([
    [1250000, 'UZS', 'uz', {}, `1${NB}250${NB}000 so‘m`],
    [1250000, 'UZS', 'ru', {}, `1${NB}250${NB}000 сум`],
    [1250000, 'UZS', 'en', {}, '1,250,000 UZS'],
    ['1.005', 'UZS', 'en', {}, '1.01 UZS'],
    ['1.0049', 'UZS', 'en', {}, '1 UZS'],
    [12.5, 'USD', 'en', {}, '$12.50'],
    [12.5, 'USD', 'ru', {}, '12,50 $'],
    [-4, 'UZS', 'en', { sign: 'always' }, `${MINUS}4 UZS`],
    [4, 'UZS', 'en', { sign: 'always' }, '+4 UZS'],
    [0, 'UZS', 'en', { sign: 'always' }, '0 UZS'],
    ['1 000', 'UZS', 'en', {}, '—'],
    ['1,5', 'UZS', 'en', {}, '—'],
    [null, 'UZS', 'en', {}, '—'],
    [Number.NaN, 'UZS', 'en', {}, '—'],
    [2500000, 'UZS', 'uz', { compact: true }, '2,5 mln so‘m'],
    [1999.5, 'UZS', 'en', { decimals: 'never', currencyDisplay: 'none' }, '2,000'],
    ['99999999999999999999.99', 'UZS', 'en', { currencyDisplay: 'none' }, '99,999,999,999,999,999,999.99'],
  ])('%s %s %s %o → %s', (value, currency, lang, options, expected) => {
    expect(formatMoney(value, currency, lang, options)).toBe(expected)
  })
})

describe('parseMoney and formatAmount', () => {
  it.each<[unknown, ReturnType<typeof parseMoney>]>([
    ['-0.001', { negative: false, cents: 0n }],
    ['+.5', { negative: false, cents: 50n }],
    ['7.', { negative: false, cents: 700n }],
    [' -3.456 ', { negative: true, cents: 346n }],
    ['.', null],
    ['', null],
    ['1e5', null],
    [Infinity, null],
  ])('parseMoney(%o)', (value, expected) => {
    expect(parseMoney(value)).toEqual(expected)
  })

  it.each([
    ['auto drops a zero fraction', 5, 'auto', '5'],
    ['always keeps it', 5, 'always', '5.00'],
    ['never rounds half up', '2.5', 'never', '3'],
    ['negative', -1234.5, 'auto', `${MINUS}1,234.50`],
  ] as const)('%s', (_name, value, decimals, expected) => {
    expect(formatAmount(value, 'en', decimals)).toBe(expected)
  })
})

describe('formatCompactAmount and approxMoney', () => {
  it.each([
    [999999, 'en', '1M'],
    [1234567, 'uz', '1,2 mln'],
    [1234567, 'ru', '1,2 млн'],
    [950, 'en', '950'],
    [1500, 'ru', '1,5 тыс.'],
    [-2000, 'en', `${MINUS}2K`],
    [999_950_000, 'en', '1B'],
    [999_950_000_000, 'en', '1,000B'],
    [12_345_000_000_000, 'en', '12,345B'],
  ])('formatCompactAmount(%d, %s) → %s', (value, lang, expected) => {
    expect(formatCompactAmount(value, lang)).toBe(expected)
  })

  it.each([
    [9999, 'UZS', 'en', '≈ 9,999 UZS'],
    [12500, 'UZS', 'en', '≈ 12.5K UZS'],
    [1250000, 'UZS', 'uz', '≈ 1,3 mln so‘m'],
    [null, 'UZS', 'en', ''],
  ] as const)('approxMoney(%o, %s, %s) → %s', (value, currency, lang, expected) => {
    expect(approxMoney(value, currency, lang)).toBe(expected)
  })
})

describe('numbers, percentages and sizes', () => {
  it.each([
    [-0.004, 'en', 2, '0'],
    [1234.5678, 'en', 2, '1,234.57'],
    [1234.5, 'ru', 2, `1${NB}234,5`],
    [-1234, 'uz', 0, `${MINUS}1${NB}234`],
    ['42', 'en', 0, '42'],
    ['', 'en', 0, '—'],
    ['abc', 'en', 0, '—'],
  ] as const)('formatNumber(%o, %s, %d) → %s', (value, lang, digits, expected) => {
    expect(formatNumber(value, lang, digits)).toBe(expected)
  })

  it.each([
    [12.5, 'ru', 1, `12,5${NB}%`],
    [12.5, 'en', 1, '12.5%'],
    [12.5, 'uz', 0, '13%'],
    [null, 'en', 0, '—'],
  ] as const)('formatPercent(%o, %s, %d) → %s', (value, lang, digits, expected) => {
    expect(formatPercent(value, lang, digits)).toBe(expected)
  })

  it.each([
    [3.25, 'en', '+3.3%'],
    [-3.25, 'en', `${MINUS}3.3%`],
    [0, 'en', '0%'],
    [Number.POSITIVE_INFINITY, 'en', '—'],
  ] as const)('formatDelta(%o, %s) → %s', (value, lang, expected) => {
    expect(formatDelta(value, lang)).toBe(expected)
  })

  it.each([
    [100, 'en', `1${NB}KB`],
    [1536, 'ru', `2${NB}КБ`],
    [1_572_864, 'uz', `1,5${NB}MB`],
    [1_048_576, 'en', `1${NB}MB`],
  ] as const)('formatFileSize(%d, %s) → %s', (bytes, lang, expected) => {
    expect(formatFileSize(bytes, lang)).toBe(expected)
  })
})

describe('durations and counts', () => {
  it.each([
    [125, 'en', '2h 5m'],
    [60, 'uz', `1${NB}soat`],
    [45, 'ru', `45${NB}мин`],
    [125, 'ru', `2${NB}ч 5${NB}мин`],
    [-10, 'en', '0m'],
    [null, 'en', '—'],
  ] as const)('formatMinutes(%o, %s) → %s', (minutes, lang, expected) => {
    expect(formatMinutes(minutes, lang)).toBe(expected)
  })

  it.each([
    [150, 99, '99+'],
    [99, 99, '99'],
    [7.9, 99, '7'],
    [-3, 99, '0'],
    [12, 9, '9+'],
  ])('formatCount(%d, %d) → %s', (n, max, expected) => {
    expect(formatCount(n, max)).toBe(expected)
  })
})

describe('names and phones', () => {
  it.each([
    ['', '?'],
    ['   ', '?'],
    ['dilnoza', 'DI'],
    ['Aziz  Karimov', 'AK'],
    ['Anna Maria Petrova', 'AP'],
  ])('initialsOf(%o) → %s', (name, expected) => {
    expect(initialsOf(name)).toBe(expected)
  })

  it.each([
    ['998901234567', '+998 90 123 45 67'],
    ['+998 (90) 123-45-67', '+998 90 123 45 67'],
    ['+1 555 0100', '+1 555 0100'],
    ['99890123456', '99890123456'],
    ['', ''],
  ])('formatPhone(%o) → %s', (phone, expected) => {
    expect(formatPhone(phone)).toBe(expected)
  })

  it('pickIndex is stable and inside the range', () => {
    expect(pickIndex('Aziz', 8)).toBe(pickIndex('Aziz', 8))
    // h = 65*31 + 98 = 2113
    expect(pickIndex('Ab', 100)).toBe(13)
    for (const name of ['', 'a', 'Зарина Юсупова', 'x'.repeat(500)]) {
      const index = pickIndex(name, 7)
      expect(index).toBeGreaterThanOrEqual(0)
      expect(index).toBeLessThan(7)
    }
  })
})
