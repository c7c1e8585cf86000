import { addDays, addMonths, parseDay, weekStart } from '../format/days'

// The month grid of the date picker: six weeks, Monday first.

export function monthOf(day: string): string {
  return day.slice(0, 7)
}

export function monthGrid(month: string): string[] {
  const start = weekStart(`${month}-01`)
  return Array.from({ length: 42 }, (_, i) => addDays(start, i))
}

/** The day a key moves the focus to, or null for keys the grid does not use. */
export function moveFocus(day: string, key: string, shift: boolean): string | null {
  switch (key) {
    case 'ArrowLeft':
      return addDays(day, -1)
    case 'ArrowRight':
      return addDays(day, 1)
    case 'ArrowUp':
      return addDays(day, -7)
    case 'ArrowDown':
      return addDays(day, 7)
    case 'PageUp':
      return addMonths(day, shift ? -12 : -1)
    case 'PageDown':
      return addMonths(day, shift ? 12 : 1)
    case 'Home':
      return weekStart(day)
    case 'End':
      return addDays(weekStart(day), 6)
    default:
      return null
  }
}

/** The day in the tab order: focus day, else selected, else today, when in the shown month; else the first. */
export function tabDay(month: string, focus: string | null, selected: string | null, today: string): string {
  for (const day of [focus, selected, today]) if (day && monthOf(day) === month) return day
  return `${month}-01`
}

/** The twelve years of the page holding a year (2016–2027 for 2026). */
export function yearPage(year: number): number[] {
  const first = year - (year % 12)
  return Array.from({ length: 12 }, (_, i) => first + i)
}

export function isDay(text: string | null | undefined): text is string {
  return !!text && parseDay(text) !== null
}

export function isMonth(text: string | null | undefined): text is string {
  return !!text && /^\d{4}-\d{2}$/.test(text) && parseDay(`${text}-01`) !== null
}

/** The month n months after a month (before, for negative n). */
export function shiftMonth(month: string, n: number): string {
  return monthOf(addMonths(`${month}-01`, n))
}

/** A day, unless it lies before the earliest allowed day. */
export function notBefore(day: string, min: string | null | undefined): string {
  return isDay(min) && day < min ? min : day
}

/** Whether a day lies before the earliest allowed day (days compare as text). */
export function isBefore(day: string, min: string | null | undefined): boolean {
  return isDay(min) && day < min
}

const MONTH_LOCALES: Record<string, string> = { uz: 'uz-Latn-UZ', ru: 'ru-RU', en: 'en-GB' }

/** The twelve short month names of a language, from the platform's locale data. */
export function shortMonthNames(lang: string): string[] {
  const format = new Intl.DateTimeFormat(MONTH_LOCALES[lang] ?? MONTH_LOCALES.en, { month: 'short', timeZone: 'UTC' })
  return Array.from({ length: 12 }, (_, i) => format.format(Date.UTC(2000, i, 1)))
}
