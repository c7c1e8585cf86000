import { describe, expect, it } from 'vitest'
import { formatDay, formatInstant, formatRange, formatRelative, partOfDay, type DayStyle } from './dates'
import { addDays, addMonths, dayOfInstant, instantAt, todayIn, weekStart } from './days'

const ZONE = 'Asia/Tashkent'

describe('calendar days', () => {
  it.each([
    ['2026-01-31', 1, '2026-02-28'],
    ['2024-01-31', 1, '2024-02-29'],
    ['2026-03-31', -1, '2026-02-28'],
    ['2026-12-15', 1, '2027-01-15'],
  ])('addMonths(%s, %d) → %s', (day, n, expected) => {
    expect(addMonths(day, n)).toBe(expected)
  })

  it.each([
    ['2026-12-31', 1, '2027-01-01'],
    ['2026-03-01', -1, '2026-02-28'],
  ])('addDays(%s, %d) → %s', (day, n, expected) => {
    expect(addDays(day, n)).toBe(expected)
  })

  it.each([
    ['2026-12-08', '2026-12-07'],
    ['2026-12-07', '2026-12-07'],
    ['2026-12-13', '2026-12-07'],
  ])('weekStart(%s) → %s', (day, expected) => {
    expect(weekStart(day)).toBe(expected)
  })

  it('takes days and instants on the zone clock', () => {
    expect(todayIn(ZONE, Date.parse('2026-12-08T19:30:00Z'))).toBe('2026-12-09')
    expect(dayOfInstant('2026-12-08T18:59:59Z', ZONE)).toBe('2026-12-08')
    expect(dayOfInstant('not a time', ZONE)).toBe('')
    expect(instantAt('2026-12-09', '09:30', ZONE)).toBe('2026-12-09T04:30:00.000Z')
  })
})

describe('formatDay', () => {
  it.each<[string, DayStyle, string]>([
    ['uz', 'short', '8-dek'],
    ['uz', 'medium', '8-dek, 2026'],
    ['uz', 'long', '8-dekabr, 2026'],
    ['uz', 'weekday', 'Seshanba, 8-dekabr'],
    ['uz', 'weekdayShort', 'Se, 8-dek'],
    ['uz', 'dayName', 'Se'],
    ['uz', 'monthYear', 'Dekabr, 2026'],
    ['en', 'medium', '8 Dec 2026'],
    ['en', 'weekday', 'Tuesday 8 December'],
    ['ru', 'long', '8 декабря 2026 г.'],
    ['xx', 'short', '8-dek'],
  ])('%s %s', (lang, style, expected) => {
    expect(formatDay('2026-12-08', lang, style)).toBe(expected)
  })

  it('writes an unreadable day as a dash', () => {
    expect(formatDay('2026-02-30', 'en')).toBe('—')
  })
})

describe('formatInstant and formatRange', () => {
  it.each([
    ['time', 'en', '16:53'],
    ['date', 'uz', '8-dek, 2026'],
    ['short', 'en', '8 Dec, 16:53'],
    ['datetime', 'ru', '8 дек. 2026 г., 16:53'],
  ] as const)('%s in %s', (mode, lang, expected) => {
    expect(formatInstant('2026-12-08T11:53:00Z', ZONE, lang, mode)).toBe(expected)
  })

  it('writes an invalid instant as a dash', () => {
    expect(formatInstant('yesterday', ZONE, 'en')).toBe('—')
  })

  it.each([
    [{ from: '2026-12-01', to: '2026-12-08' }, 'en', '1–8 Dec 2026'],
    [{ from: '2026-12-01', to: '2026-12-08' }, 'uz', '1-dek – 8-dek, 2026'],
    [{ from: '2026-12-08', to: '2026-12-08' }, 'en', '8 Dec 2026'],
    [{ from: '2026-11-20', to: '2026-12-08' }, 'en', '20 Nov – 8 Dec 2026'],
    [{ from: '2025-12-20', to: '2026-01-08' }, 'en', '20 Dec 2025 – 8 Jan 2026'],
  ])('formatRange(%o, %s) → %s', (range, lang, expected) => {
    expect(formatRange(range, lang)).toBe(expected)
  })
})

describe('formatRelative', () => {
  // 23:00 on 2026-12-08 on the Tashkent clock
  const now = Date.parse('2026-12-08T18:00:00Z')
  const ago = (ms: number) => new Date(now - ms).toISOString()

  it.each([
    ['30 s ago', ago(30_000), 'en', 'just now'],
    ['30 s ago', ago(30_000), 'ru', 'только что'],
    ['20 s ahead', ago(-20_000), 'uz', 'hozirgina'],
    ['5 min ago', ago(300_000), 'en', '5 min ago'],
    ['50 s ago rounds up to 1 min', ago(50_000), 'en', '1 min ago'],
    ['5 min ahead', ago(-300_000), 'ru', 'через 5 мин'],
    ['90 min ago, same day', ago(5_400_000), 'en', '2 h ago'],
    ['90 min ago, same day', ago(5_400_000), 'uz', '2 soat oldin'],
    ['13 h ago, same day', ago(13 * 3_600_000), 'en', '10:00'],
    ['yesterday', '2026-12-07T10:00:00Z', 'en', 'yesterday, 15:00'],
    ['tomorrow', '2026-12-09T04:00:00Z', 'ru', 'завтра, 09:00'],
    ['earlier this year', '2026-03-02T10:00:00Z', 'en', '2 Mar'],
    ['an earlier year', '2025-03-02T10:00:00Z', 'uz', '2-mar, 2025'],
    ['invalid', 'soon', 'en', '—'],
  ])('%s (%s)', (_name, instant, lang, expected) => {
    expect(formatRelative(instant, ZONE, lang, now)).toBe(expected)
  })
})

describe('partOfDay', () => {
  it.each([
    ['2026-12-08T00:00:00Z', 'morning'],
    ['2026-12-08T07:00:00Z', 'afternoon'],
    ['2026-12-08T12:00:00Z', 'evening'],
    ['2026-12-08T18:00:00Z', 'night'],
  ])('%s on the Tashkent clock is %s', (instant, expected) => {
    expect(partOfDay(ZONE, Date.parse(instant))).toBe(expected)
  })
})
