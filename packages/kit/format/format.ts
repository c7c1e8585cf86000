// Numbers, money, percentages, durations and counts, written the same way on
// every page in Uzbek, Russian and English. Money is kept in whole hundredths
// (bigint) so no amount is ever rounded by floating point.

export type FormatLanguage = 'uz' | 'ru' | 'en' | (string & {})

const MINUS = '\u2212'
const NBSP = '\u00a0'
const EMPTY = '\u2014'

interface Separators {
  group: string
  decimal: string
}

function separators(lang: FormatLanguage): Separators {
  return lang === 'en' ? { group: ',', decimal: '.' } : { group: NBSP, decimal: ',' }
}

function groupDigits(digits: string, group: string): string {
  return digits.replace(/\B(?=(\d{3})+(?!\d))/g, group)
}

function wordFor<T>(lang: FormatLanguage, words: { uz: T; ru: T; en: T }): T {
  return lang === 'en' ? words.en : lang === 'ru' ? words.ru : words.uz
}

interface ParsedAmount {
  negative: boolean
  cents: bigint
}

const AMOUNT = /^([+-]?)(\d*)(?:\.(\d*))?$/

export function parseMoney(value: unknown): ParsedAmount | null {
  let text: string
  if (value === null || value === undefined || value === '') return null
  if (typeof value === 'number') {
    if (!Number.isFinite(value)) return null
    text = value.toLocaleString('en-US', { useGrouping: false, maximumFractionDigits: 6 })
  } else if (typeof value === 'string') {
    text = value.trim()
  } else {
    return null
  }
  const match = AMOUNT.exec(text)
  if (!match) return null
  const whole = match[2] ?? ''
  const fraction = match[3] ?? ''
  if (whole.length + fraction.length === 0) return null
  const padded = fraction.padEnd(3, '0')
  let cents = BigInt(whole || '0') * 100n + BigInt(padded.slice(0, 2))
  if (Number(padded[2]) >= 5) cents += 1n
  return { negative: match[1] === '-' && cents !== 0n, cents }
}

export type Decimals = 'never' | 'auto' | 'always'

function amountBody(parsed: ParsedAmount, lang: FormatLanguage, decimals: Decimals): string {
  const { group, decimal } = separators(lang)
  if (decimals === 'never') return groupDigits(((parsed.cents + 50n) / 100n).toString(), group)
  const whole = groupDigits((parsed.cents / 100n).toString(), group)
  const fraction = (parsed.cents % 100n).toString().padStart(2, '0')
  const showFraction = decimals === 'always' || fraction !== '00'
  return showFraction ? whole + decimal + fraction : whole
}

export function formatAmount(value: unknown, lang: FormatLanguage, decimals: Decimals = 'auto'): string {
  const parsed = parseMoney(value)
  if (!parsed) return EMPTY
  return (parsed.negative ? MINUS : '') + amountBody(parsed, lang, decimals)
}

const COMPACT_UNITS = [1_000n, 1_000_000n, 1_000_000_000n]

function compactBody(parsed: ParsedAmount, lang: FormatLanguage): string {
  if (parsed.cents < 100_000n) return amountBody(parsed, lang, 'never')
  let unit = COMPACT_UNITS.length - 1
  while (unit > 0 && parsed.cents < (COMPACT_UNITS[unit] as bigint) * 100n) unit--
  const tenthsOf = (u: bigint) => (parsed.cents + 5n * u) / (10n * u)
  let tenths = tenthsOf(COMPACT_UNITS[unit] as bigint)
  if (tenths >= 10_000n && unit < COMPACT_UNITS.length - 1) {
    unit++
    tenths = tenthsOf(COMPACT_UNITS[unit] as bigint)
  }
  const { group, decimal } = separators(lang)
  const tenth = tenths % 10n
  const number = groupDigits((tenths / 10n).toString(), group) + (tenth !== 0n ? decimal + tenth.toString() : '')
  const words = wordFor(lang, { uz: ['ming', 'mln', 'mlrd'], ru: ['тыс.', 'млн', 'млрд'], en: ['K', 'M', 'B'] })
  return lang === 'en' ? number + words[unit] : `${number} ${words[unit]}`
}

export function formatCompactAmount(value: unknown, lang: FormatLanguage): string {
  const parsed = parseMoney(value)
  if (!parsed) return EMPTY
  return (parsed.negative ? MINUS : '') + compactBody(parsed, lang)
}

export type Currency = 'UZS' | 'USD'

export interface MoneyOptions {
  decimals?: Decimals
  compact?: boolean
  sign?: 'auto' | 'always'
  currencyDisplay?: 'symbol' | 'none'
}

export function formatMoney(value: unknown, currency: Currency, lang: FormatLanguage, options: MoneyOptions = {}): string {
  const parsed = parseMoney(value)
  if (!parsed) return EMPTY
  const decimals = options.decimals ?? (currency === 'USD' ? 'always' : 'auto')
  const body = options.compact ? compactBody(parsed, lang) : amountBody(parsed, lang, decimals)
  const sign = parsed.negative ? MINUS : options.sign === 'always' && parsed.cents > 0n ? '+' : ''
  if (options.currencyDisplay === 'none') return sign + body
  if (currency === 'USD') return lang === 'en' ? `${sign}$${body}` : `${sign}${body} $`
  return `${sign}${body} ${wordFor(lang, { uz: 'so‘m', ru: 'сум', en: 'UZS' })}`
}

export function approxMoney(value: unknown, currency: Currency, lang: FormatLanguage): string {
  const parsed = parseMoney(value)
  if (!parsed) return ''
  return '≈ ' + formatMoney(value, currency, lang, { decimals: 'never', compact: parsed.cents >= 1_000_000n })
}

function toFiniteNumber(value: unknown): number | null {
  if (value === null || value === undefined || value === '') return null
  const number = typeof value === 'number' ? value : Number(value)
  return Number.isFinite(number) ? number : null
}

export function formatNumber(value: unknown, lang: FormatLanguage, digits = 0): string {
  const number = toFiniteNumber(value)
  if (number === null) return EMPTY
  // The platform rounds decimally (1.005 → 1.01), unlike toFixed.
  const rounded = Math.abs(number).toLocaleString('en-US', { useGrouping: false, maximumFractionDigits: digits })
  const [whole = '0', fraction] = rounded.split('.')
  const { group, decimal } = separators(lang)
  const isZero = /^[0.]*$/.test(rounded)
  return (number < 0 && !isZero ? MINUS : '') + groupDigits(whole, group) + (fraction ? decimal + fraction : '')
}

export function formatFileSize(bytes: number, lang: FormatLanguage): string {
  const [kb, mb] = wordFor(lang, { uz: ['KB', 'MB'], ru: ['КБ', 'МБ'], en: ['KB', 'MB'] })
  if (bytes >= 1_048_576) return `${formatNumber(bytes / 1_048_576, lang, 1)}${NBSP}${mb}`
  return `${formatNumber(Math.max(1, Math.round(bytes / 1024)), lang)}${NBSP}${kb}`
}

export function formatPercent(value: unknown, lang: FormatLanguage, digits = 0): string {
  const number = toFiniteNumber(value)
  if (number === null) return EMPTY
  return formatNumber(number, lang, digits) + (lang === 'ru' ? `${NBSP}%` : '%')
}

export function formatDelta(value: unknown, lang: FormatLanguage, digits = 1): string {
  const number = toFiniteNumber(value)
  if (number === null) return EMPTY
  const sign = number > 0 ? '+' : number < 0 ? MINUS : ''
  return sign + formatPercent(Math.abs(number), lang, digits)
}

export function formatMinutes(minutes: unknown, lang: FormatLanguage): string {
  const number = toFiniteNumber(minutes)
  if (number === null) return EMPTY
  const total = Math.max(0, Math.round(number))
  const hours = Math.floor(total / 60)
  const rest = total % 60
  const [hourUnit, minuteUnit] = wordFor(lang, { uz: ['soat', 'daq'], ru: ['ч', 'мин'], en: ['h', 'm'] })
  const join = lang === 'en' ? '' : NBSP
  const hourPart = `${hours}${join}${hourUnit}`
  const minutePart = `${rest}${join}${minuteUnit}`
  if (hours === 0) return minutePart
  if (rest === 0) return hourPart
  return `${hourPart} ${minutePart}`
}

export function formatCount(n: number, max = 99): string {
  if (n > max) return `${max}+`
  const whole = Math.trunc(n)
  return String(Number.isFinite(whole) ? Math.max(0, whole) : 0)
}

export function initialsOf(name: string | null | undefined): string {
  const words = (name ?? '').split(/\s+/).filter(Boolean)
  const first = words[0]
  const last = words[words.length - 1]
  if (first === undefined || last === undefined) return '?'
  if (words.length === 1) return Array.from(first).slice(0, 2).join('').toUpperCase()
  return ((Array.from(first)[0] ?? '') + (Array.from(last)[0] ?? '')).toUpperCase()
}

export function formatPhone(phone: string | null | undefined): string {
  if (!phone) return ''
  const digits = phone.replace(/\D/g, '')
  if (digits.length !== 12 || !digits.startsWith('998')) return phone
  return `+998 ${digits.slice(3, 5)} ${digits.slice(5, 8)} ${digits.slice(8, 10)} ${digits.slice(10, 12)}`
}

export function pickIndex(text: string, n: number): number {
  let h = 0
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) | 0
  return Math.abs(h) % n
}
