// Short English forms the desk uses on the device clock: the live call's timer,
// compact counts and short durations.

export function formatCallTimer(seconds: number | null | undefined): string {
  const total = Math.max(0, Math.round(seconds ?? 0))
  const hours = Math.floor(total / 3600)
  const minutes = Math.floor((total % 3600) / 60)
  const rest = String(total % 60).padStart(2, '0')
  return hours > 0 ? `${hours}:${String(minutes).padStart(2, '0')}:${rest}` : `${minutes}:${rest}`
}

export function formatCompactCount(n: number | null | undefined): string {
  const value = n ?? 0
  if (Math.abs(value) >= 1_000_000) {
    const millions = value / 1_000_000
    return (Number.isInteger(millions) ? String(millions) : millions.toFixed(1)) + 'M'
  }
  if (Math.abs(value) >= 1_000) return `${Math.round(value / 1_000)}K`
  return String(value)
}

export function formatMinutesShort(minutes: number | null | undefined): string {
  const total = Math.max(0, Math.round(minutes ?? 0))
  if (total < 60) return `${total} min`
  if (total < 1440) {
    const rest = total % 60
    return `${Math.floor(total / 60)}h` + (rest !== 0 ? ` ${rest}min` : '')
  }
  return `${Math.round(total / 1440)} d`
}

export function daysSince(instant: string | null | undefined, now: number = Date.now()): number {
  if (!instant) return 0
  const at = Date.parse(instant)
  return Number.isNaN(at) ? 0 : Math.floor((now - at) / 86_400_000)
}

export function isOverdue(instant: string | null | undefined, now: number = Date.now()): boolean {
  if (!instant) return false
  const at = Date.parse(instant)
  return !Number.isNaN(at) && at < now
}
