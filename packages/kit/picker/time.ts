// Times of day as "HH:MM", typed loosely: 9:30, 9.30, 9h30, 9ч30, 9 30, 930, 7.

const SEPARATED = /^(\d{1,2})\s*[:.,hч ]\s*(\d{1,2})$/i
const DIGITS = /^\d{1,4}$/

function two(n: number): string {
  return String(n).padStart(2, '0')
}

export function parseTime(text: string): string | null | undefined {
  const t = text.trim()
  if (t === '') return null
  let hours: number
  let minutes: number
  const separated = SEPARATED.exec(t)
  if (separated) {
    hours = Number(separated[1])
    minutes = Number(separated[2])
  } else if (DIGITS.test(t)) {
    if (t.length <= 2) {
      hours = Number(t)
      minutes = 0
    } else {
      hours = Number(t.slice(0, t.length - 2))
      minutes = Number(t.slice(-2))
    }
  } else {
    return undefined
  }
  if (hours > 23 || minutes > 59) return undefined
  return `${two(hours)}:${two(minutes)}`
}

export function toMinutes(time: string): number {
  const [h, m] = time.split(':')
  return Number(h) * 60 + Number(m)
}

export function fromMinutes(total: number): string {
  const day = 24 * 60
  const m = ((total % day) + day) % day
  return `${two(Math.floor(m / 60))}:${two(m % 60)}`
}

/**
 * One step up or down: from 09:00 when empty (so the first step gives 09:00
 * either way); a time between boundaries moves to the next boundary; wraps at midnight.
 */
export function stepTime(time: string | null, direction: 1 | -1, step: number): string {
  if (time === null) return '09:00'
  const m = toMinutes(time)
  const offset = m % step
  if (offset === 0) return fromMinutes(m + direction * step)
  return fromMinutes(direction > 0 ? m - offset + step : m - offset)
}

/** Every step of the day from 00:00. */
export function timeSteps(step: number): string[] {
  const list: string[] = []
  for (let m = 0; m < 24 * 60; m += step) list.push(fromMinutes(m))
  return list
}

/** The step nearest to a time (or to 09:00 when empty). */
export function nearestStep(time: string | null, step: number): string {
  const m = toMinutes(time ?? '09:00')
  return fromMinutes(Math.min(Math.round(m / step) * step, 24 * 60 - step))
}
