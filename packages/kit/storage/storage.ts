// Browser-storage helpers shared by every preference of the interface. Values
// live under "corvantis." + key as JSON text. Storage may be closed (private
// mode, blocked site data) or hold anything at all, so every read falls back to
// the caller's default and every write failure is dropped.

export const PREFERENCE_PREFIX = 'corvantis.'

export type Validator = (value: unknown) => boolean

export function readPreference<T>(key: string, fallback: T, validator?: Validator): T {
  try {
    const text = window.localStorage.getItem(PREFERENCE_PREFIX + key)
    if (text === null) return fallback
    const value: unknown = JSON.parse(text)
    if (validator && !validator(value)) return fallback
    return value as T
  } catch {
    return fallback
  }
}

export function writePreference(key: string, value: unknown): void {
  try {
    if (value === null || value === undefined) {
      window.localStorage.removeItem(PREFERENCE_PREFIX + key)
    } else {
      window.localStorage.setItem(PREFERENCE_PREFIX + key, JSON.stringify(value))
    }
  } catch {
    // A full or closed storage only costs the preference, never the page.
  }
}

export const isFiniteNumber: Validator = (value) => typeof value === 'number' && Number.isFinite(value)

export const isBoolean: Validator = (value) => typeof value === 'boolean'

export function oneOf<const T extends string>(...texts: T[]): (value: unknown) => value is T {
  return (value: unknown): value is T => typeof value === 'string' && (texts as string[]).includes(value)
}
