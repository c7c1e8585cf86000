// Reading numbers typed in the centre's conventions: blanks and apostrophes
// group digits, a comma is the decimal mark except in English, where a comma
// grouping (1,234,567) or a text with a point means the comma groups.

const GROUPED_EN = /^-?\d{1,3}(,\d{3})+$/
const PLAIN = /^-?\d*\.?\d*$/

export function parseNumberText(text: string, lang: string): number | null {
  let t = text.replace(/[\s\u00a0\u202f']/g, '').replace(/[\u2212\u2013]/g, '-')
  if (lang === 'en' && (t.includes('.') || GROUPED_EN.test(t))) t = t.replace(/,/g, '')
  t = t.replace(',', '.')
  if (t === '' || t === '-' || t === '.' || t === '-.' || !PLAIN.test(t)) return null
  const value = Number(t)
  return Number.isFinite(value) ? value : null
}

/** Nearest whole number, halves upward. */
export function roundHalfUp(value: number): number {
  return Math.floor(value + 0.5)
}

export function clampNumber(value: number, min?: number, max?: number): number {
  let v = value
  if (min !== undefined && v < min) v = min
  if (max !== undefined && v > max) v = max
  return roundHalfUp(v)
}

export interface StepLimits {
  step: number
  min?: number
  max?: number
}

/**
 * One step of d (+1 or -1) times m. From empty, the start sits one step
 * outside the range so that the first step lands on min (or 0) or max (or 0).
 */
export function stepNumber(model: number | null, d: 1 | -1, m: number, limits: StepLimits): number {
  const { step, min, max } = limits
  const start = model ?? (d > 0 ? (min ?? 0) - step : (max ?? 0) + step)
  return clampNumber(start + d * step * m, min, max)
}

// Phone numbers of Uzbekistan: "+998" and nine local digits.

export function localDigits(text: string): string {
  const trimmed = text.trim()
  let digits = trimmed.replace(/\D/g, '')
  if (trimmed.startsWith('+998') || (digits.startsWith('998') && digits.length > 9)) digits = digits.slice(3)
  else if (digits.startsWith('8') && digits.length === 10) digits = digits.slice(1)
  return digits.slice(0, 9)
}

export function groupPhone(digits: string): string {
  return [digits.slice(0, 2), digits.slice(2, 5), digits.slice(5, 7), digits.slice(7, 9)].filter(Boolean).join(' ')
}

export function storedPhone(digits: string): string {
  return digits ? `+998${digits}` : ''
}

/** Typed or pasted text may hold only digits, blanks and + - ( ). */
export function acceptsPhoneText(text: string): boolean {
  return /^[\d\s+\-()]*$/.test(text)
}

/** Height that fits the content between rows and maxRows lines. */
export function fitHeight(line: number, padding: number, rows: number, maxRows: number, content: number): { height: number; scroll: boolean } {
  const most = line * maxRows + padding
  return { height: Math.min(most, Math.max(line * rows + padding, content)), scroll: content > most }
}
