// Calendar days (YYYY-MM-DD) and instants on a zone's clock.

const DAY = /^(\d{4})-(\d{2})-(\d{2})$/

export interface DayParts {
  year: number
  month: number
  day: number
}

export function parseDay(day: string): DayParts | null {
  const match = DAY.exec(day)
  if (!match) return null
  const parts = { year: Number(match[1]), month: Number(match[2]), day: Number(match[3]) }
  const check = new Date(Date.UTC(parts.year, parts.month - 1, parts.day))
  if (check.getUTCMonth() !== parts.month - 1 || check.getUTCDate() !== parts.day) return null
  return parts
}

function dayText(date: Date): string {
  return date.toISOString().slice(0, 10)
}

function utcDay(day: string): Date {
  const parts = parseDay(day)
  if (!parts) throw new RangeError(`not a calendar day: ${day}`)
  return new Date(Date.UTC(parts.year, parts.month - 1, parts.day))
}

export function addDays(day: string, n: number): string {
  const date = utcDay(day)
  date.setUTCDate(date.getUTCDate() + n)
  return dayText(date)
}

export function addMonths(day: string, n: number): string {
  const { year, month, day: date } = parseDay(day) ?? { year: NaN, month: NaN, day: NaN }
  if (Number.isNaN(year)) throw new RangeError(`not a calendar day: ${day}`)
  const first = new Date(Date.UTC(year, month - 1 + n, 1))
  const last = new Date(Date.UTC(first.getUTCFullYear(), first.getUTCMonth() + 1, 0)).getUTCDate()
  first.setUTCDate(Math.min(date, last))
  return dayText(first)
}

export function weekStart(day: string): string {
  const date = utcDay(day)
  const fromMonday = (date.getUTCDay() + 6) % 7
  return addDays(day, -fromMonday)
}

export function toInstant(value: string | number | Date | null | undefined): Date | null {
  if (value === null || value === undefined || value === '') return null
  const date = value instanceof Date ? new Date(value.getTime()) : new Date(value)
  return Number.isNaN(date.getTime()) ? null : date
}

export interface ZonedDate extends DayParts {
  hour: number
  minute: number
  second: number
  /** 0 = Sunday */
  weekday: number
}

const zoneFormatters = new Map<string, Intl.DateTimeFormat>()

function zoneFormatter(zone: string): Intl.DateTimeFormat {
  let formatter = zoneFormatters.get(zone)
  if (!formatter) {
    formatter = new Intl.DateTimeFormat('en-US', {
      timeZone: zone,
      hourCycle: 'h23',
      year: 'numeric',
      month: 'numeric',
      day: 'numeric',
      hour: 'numeric',
      minute: 'numeric',
      second: 'numeric',
    })
    zoneFormatters.set(zone, formatter)
  }
  return formatter
}

/** The instant as a date and time on the zone's clock. */
export function zonedDate(zone: string, at: number | Date = Date.now()): ZonedDate {
  const parts: Record<string, number> = {}
  for (const part of zoneFormatter(zone).formatToParts(at)) {
    if (part.type !== 'literal') parts[part.type] = Number(part.value)
  }
  const year = parts.year ?? NaN
  const month = parts.month ?? NaN
  const day = parts.day ?? NaN
  return {
    year,
    month,
    day,
    hour: parts.hour ?? 0,
    minute: parts.minute ?? 0,
    second: parts.second ?? 0,
    weekday: new Date(Date.UTC(year, month - 1, day)).getUTCDay(),
  }
}

function pad(n: number, width = 2): string {
  return String(n).padStart(width, '0')
}

export function todayIn(zone: string, at: number | Date = Date.now()): string {
  const z = zonedDate(zone, at)
  return `${pad(z.year, 4)}-${pad(z.month)}-${pad(z.day)}`
}

/** The calendar day of an instant on the zone's clock; the empty text for no valid instant. */
export function dayOfInstant(instant: string | number | Date | null | undefined, zone: string): string {
  const date = toInstant(instant)
  return date ? todayIn(zone, date) : ''
}

function offsetMs(zone: string, at: number): number {
  const z = zonedDate(zone, at)
  return Date.UTC(z.year, z.month - 1, z.day, z.hour, z.minute, z.second) - Math.floor(at / 1000) * 1000
}

/** The instant of a local day and time (HH:MM) in a zone, as ISO UTC text. */
export function instantAt(day: string, time: string, zone: string): string {
  const parts = parseDay(day)
  const clock = /^(\d{1,2}):(\d{2})$/.exec(time)
  if (!parts || !clock) throw new RangeError(`not a day and time: ${day} ${time}`)
  const local = Date.UTC(parts.year, parts.month - 1, parts.day, Number(clock[1]), Number(clock[2]))
  let at = local - offsetMs(zone, local)
  // A second pass settles days on which the zone changed its offset.
  at = local - offsetMs(zone, at)
  return new Date(at).toISOString()
}
