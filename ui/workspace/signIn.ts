// What the sign-in and welcome pages share.

import { translate } from '@kit'
import { EngineError } from '../api/engine'
import { messageOf } from '../api/messageOf'

export type { SampleAccount } from '../api/types'

// The engine's sentence for a name or password it refuses (signing in here or
// at the centre). The interface has the same sentence in every language.
const WRONG_CREDENTIALS = 'The username or password is not right.'

/** What a failed sign-in tells the person: a refused name or password in their language, else the engine's sentence. */
export function signInFailure(error: unknown): string {
  const refused = error instanceof EngineError && error.code === 'invalid' && error.message === WRONG_CREDENTIALS
  return refused ? translate('crm.signIn.wrong') : messageOf(error)
}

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
