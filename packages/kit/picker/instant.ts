import { instantAt, toInstant, zonedDate } from '../format/days'

// An instant seen as a day and a time of day on the workspace's clock.

export interface InstantParts {
  day: string | null
  time: string | null
}

function pad(n: number, width = 2): string {
  return String(n).padStart(width, '0')
}

/** The day and time of an instant in a zone; both null for a missing or unreadable instant. */
export function instantParts(value: string | null | undefined, zone: string): InstantParts {
  const date = toInstant(value)
  if (!date) return { day: null, time: null }
  const z = zonedDate(zone, date)
  return { day: `${pad(z.year, 4)}-${pad(z.month)}-${pad(z.day)}`, time: `${pad(z.hour)}:${pad(z.minute)}` }
}

/** The instant of a day and time in a zone, in the engine's form: whole seconds and Z (20 characters). */
export function joinInstant(day: string, time: string, zone: string): string {
  return `${instantAt(day, time, zone).slice(0, 19)}Z`
}
