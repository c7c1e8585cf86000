// What the sign-in and welcome pages share.

export type { SampleAccount } from '../api/types'

/** The address to return to after signing in: only a path inside this interface. */
export function returnAddress(next: unknown): string {
  const value = Array.isArray(next) ? next[0] : next
  if (typeof value !== 'string' || !value.startsWith('/') || value.startsWith('//') || value.startsWith('/\\')) return '/'
  return value
}

/** A new password pair the centre accepts: 10 to 128 characters, both the same. */
export function newPasswordReady(fresh: string, again: string): boolean {
  const length = Array.from(fresh).length
  return length >= 10 && length <= 128 && fresh === again
}
