import { addDays, dayOfInstant, parseDay, todayIn, toInstant, zonedDate } from './days'

// Days, instants and relative times in the three languages. Russian and English
// come from the platform's formatter; Uzbek is written from our own tables.

export type DateLanguage = 'uz' | 'ru' | 'en'
export type DayStyle = 'short' | 'medium' | 'long' | 'weekday' | 'weekdayShort' | 'dayName' | 'monthYear'
export type InstantMode = 'time' | 'date' | 'short' | 'datetime'

const EMPTY = '\u2014'

const UZ_MONTHS = ['yanvar', 'fevral', 'mart', 'aprel', 'may', 'iyun', 'iyul', 'avgust', 'sentabr', 'oktabr', 'noyabr', 'dekabr']
const UZ_MONTHS_SHORT = ['yan', 'fev', 'mar', 'apr', 'may', 'iyn', 'iyl', 'avg', 'sen', 'okt', 'noy', 'dek']
const UZ_WEEKDAYS = ['yakshanba', 'dushanba', 'seshanba', 'chorshanba', 'payshanba', 'juma', 'shanba']
const UZ_WEEKDAYS_SHORT = ['Ya', 'Du', 'Se', 'Ch', 'Pa', 'Ju', 'Sh']

const DAY_OPTIONS: Record<DayStyle, Intl.DateTimeFormatOptions> = {
  short: { day: 'numeric', month: 'short' },
  medium: { day: 'numeric', month: 'short', year: 'numeric' },
  long: { day: 'numeric', month: 'long', year: 'numeric' },
  weekday: { weekday: 'long', day: 'numeric', month: 'long' },
  weekdayShort: { weekday: 'short', day: 'numeric', month: 'short' },
  dayName: { weekday: 'short' },
  monthYear: { month: 'long', year: 'numeric' },
}

const LOCALES: Record<DateLanguage, string> = { uz: 'uz-Latn-UZ', ru: 'ru-RU', en: 'en-GB' }

const formatters = new Map<string, Intl.DateTimeFormat>()

function platformFormatter(locale: string, zone: string, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = `${locale}|${zone}|${JSON.stringify(options)}`
  let formatter = formatters.get(key)
  if (!formatter) {
    formatter = new Intl.DateTimeFormat(locale, { ...options, timeZone: zone })
    formatters.set(key, formatter)
  }
  return formatter
}

function capital(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1)
}

function asLanguage(lang: string): DateLanguage {
  return lang === 'ru' || lang === 'en' ? lang : 'uz'
}

export function formatDay(day: string, lang: string, style: DayStyle = 'medium'): string {
  const parts = parseDay(day)
  if (!parts) return EMPTY
  const language = asLanguage(lang)
  const utc = Date.UTC(parts.year, parts.month - 1, parts.day)
  if (language !== 'uz') return platformFormatter(LOCALES[language], 'UTC', DAY_OPTIONS[style]).format(utc)
  const weekday = new Date(utc).getUTCDay()
  const month = UZ_MONTHS[parts.month - 1] ?? ''
  const monthShort = UZ_MONTHS_SHORT[parts.month - 1] ?? ''
  switch (style) {
    case 'short':
      return `${parts.day}-${monthShort}`
    case 'medium':
      return `${parts.day}-${monthShort}, ${parts.year}`
    case 'long':
      return `${parts.day}-${month}, ${parts.year}`
    case 'weekday':
      return `${capital(UZ_WEEKDAYS[weekday] ?? '')}, ${parts.day}-${month}`
    case 'weekdayShort':
      return `${UZ_WEEKDAYS_SHORT[weekday] ?? ''}, ${parts.day}-${monthShort}`
    case 'dayName':
      return UZ_WEEKDAYS_SHORT[weekday] ?? ''
    case 'monthYear':
      return `${capital(month)}, ${parts.year}`
  }
}

type InstantInput = string | number | Date | null | undefined

function clockTime(date: Date, zone: string, lang: DateLanguage): string {
  return platformFormatter(LOCALES[lang], zone, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }).format(date)
}

export function formatInstant(instant: InstantInput, zone: string, lang: string, mode: InstantMode = 'datetime'): string {
  const date = toInstant(instant)
  if (!date) return EMPTY
  const language = asLanguage(lang)
  const time = clockTime(date, zone, language)
  const day = dayOfInstant(date, zone)
  switch (mode) {
    case 'time':
      return time
    case 'date':
      return formatDay(day, language, 'medium')
    case 'short':
      return `${formatDay(day, language, 'short')}, ${time}`
    case 'datetime':
      return `${formatDay(day, language, 'medium')}, ${time}`
  }
}

export function formatRange(range: { from: string; to: string }, lang: string): string {
  const language = asLanguage(lang)
  const from = parseDay(range.from)
  const to = parseDay(range.to)
  if (!from || !to) return EMPTY
  if (range.from === range.to) return formatDay(range.from, language, 'medium')
  if (from.year === to.year && from.month === to.month && language !== 'uz') {
    return `${from.day}\u2013${formatDay(range.to, language, 'medium')}`
  }
  const start = formatDay(range.from, language, from.year === to.year ? 'short' : 'medium')
  return `${start} \u2013 ${formatDay(range.to, language, 'medium')}`
}

const RELATIVE: Record<string, Record<DateLanguage, string>> = {
  now: { uz: 'hozirgina', ru: 'только что', en: 'just now' },
  minAgo: { uz: '{n} daqiqa oldin', ru: '{n} мин назад', en: '{n} min ago' },
  hourAgo: { uz: '{n} soat oldin', ru: '{n} ч назад', en: '{n} h ago' },
  inMin: { uz: '{n} daqiqadan keyin', ru: 'через {n} мин', en: 'in {n} min' },
  inHour: { uz: '{n} soatdan keyin', ru: 'через {n} ч', en: 'in {n} h' },
  yesterday: { uz: 'kecha, {time}', ru: 'вчера, {time}', en: 'yesterday, {time}' },
  tomorrow: { uz: 'ertaga, {time}', ru: 'завтра, {time}', en: 'tomorrow, {time}' },
}

function relativeText(key: string, lang: DateLanguage, fill: { n?: number; time?: string }): string {
  const text = RELATIVE[key]?.[lang] ?? ''
  return text.replace('{n}', String(fill.n ?? '')).replace('{time}', fill.time ?? '')
}

export function formatRelative(instant: InstantInput, zone: string, lang: string, nowMs: number = Date.now()): string {
  const date = toInstant(instant)
  if (!date) return EMPTY
  const language = asLanguage(lang)
  const d = nowMs - date.getTime()
  const size = Math.abs(d)
  if (size < 45_000) return relativeText('now', language, {})
  if (size < 3_600_000) {
    return relativeText(d > 0 ? 'minAgo' : 'inMin', language, { n: Math.max(1, Math.round(size / 60_000)) })
  }
  const day = dayOfInstant(date, zone)
  const today = todayIn(zone, nowMs)
  if (day === today && size < 43_200_000) {
    return relativeText(d > 0 ? 'hourAgo' : 'inHour', language, { n: Math.round(size / 3_600_000) })
  }
  const time = clockTime(date, zone, language)
  if (day === today) return time
  if (day === addDays(today, -1)) return relativeText('yesterday', language, { time })
  if (day === addDays(today, 1)) return relativeText('tomorrow', language, { time })
  return formatDay(day, language, day.slice(0, 4) === today.slice(0, 4) ? 'short' : 'medium')
}

export type PartOfDay = 'morning' | 'afternoon' | 'evening' | 'night'

export function partOfDay(zone: string, nowMs: number = Date.now()): PartOfDay {
  const hour = zonedDate(zone, nowMs).hour
  if (hour >= 5 && hour <= 11) return 'morning'
  if (hour >= 12 && hour <= 16) return 'afternoon'
  if (hour >= 17 && hour <= 22) return 'evening'
  return 'night'
}
