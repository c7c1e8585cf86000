// The interface's one door to the engine. Inside the desktop window calls go
// through the window's `crm` command; in a plain browser they are posted to
// the local bridge. The session token is held here.

import { translate } from '@kit/i18n/i18n'

export const BRIDGE_URL = 'http://127.0.0.1:5184/call'
export const TOKEN_KEY = 'corvantis.crm.token'

export class EngineError extends Error {
  readonly code: string

  constructor(code: string, message: string) {
    super(message)
    this.name = 'EngineError'
    this.code = code
  }
}

const CORE_OFFLINE_KEY = 'crm.shell.offline.failure'

/**
 * The interface's own sentence for a bridge that nothing answers, in the
 * person's language; English while no catalogue is loaded yet.
 */
function coreOfflineText(): string {
  const text = translate(CORE_OFFLINE_KEY)
  return text === CORE_OFFLINE_KEY ? 'The Corvantis CRM core is not running.' : text
}

let onUnauthorized: (() => void) | null = null

/** Registers the one function called whenever an operation fails as `unauthorized`. */
export function setUnauthorizedHandler(handler: (() => void) | null): void {
  onUnauthorized = handler
}

const ERROR_TEXT = /^([a-z_]+): ([\s\S]*)$/

/** Splits an engine error text ("code: message") into an EngineError. */
export function toEngineError(text: string): EngineError {
  const match = ERROR_TEXT.exec(text)
  const error = match ? new EngineError(match[1] as string, match[2] as string) : new EngineError('error', text || 'Something went wrong.')
  if (error.code === 'unauthorized') onUnauthorized?.()
  return error
}

function readStoredToken(): string | null {
  try {
    return window.localStorage.getItem(TOKEN_KEY)
  } catch {
    return null
  }
}

let token: string | null = readStoredToken()

export function setToken(next: string | null): void {
  token = next ? next : null
  try {
    if (token) window.localStorage.setItem(TOKEN_KEY, token)
    else window.localStorage.removeItem(TOKEN_KEY)
  } catch {
    // The session still works for this run.
  }
}

export function hasToken(): boolean {
  return token !== null
}

export function currentToken(): string | null {
  return token
}

interface DesktopCommand {
  postMessage(message: { op: string; args: unknown; token: string | null }): Promise<unknown>
}

// The desktop window exposes its command as a WebKit message handler named
// `crm` whose postMessage answers with a promise.
function desktopCommand(): DesktopCommand | null {
  const handler = (window as { webkit?: { messageHandlers?: { crm?: Partial<DesktopCommand> } } }).webkit?.messageHandlers?.crm
  return typeof handler?.postMessage === 'function' ? (handler as DesktopCommand) : null
}

export function inDesktopWindow(): boolean {
  return desktopCommand() !== null
}

function rejectionText(reason: unknown): string {
  if (typeof reason === 'string') return reason
  if (reason instanceof Error) return reason.message
  if (reason && typeof reason === 'object' && 'message' in reason && typeof reason.message === 'string') {
    return reason.message
  }
  return String(reason)
}

interface BridgeReply {
  ok?: boolean
  data?: unknown
  error?: unknown
}

/** An operation's arguments: a record of members, typed per operation in `engineApi`. */
export type Args = object

/** Runs one operation; resolves with its result or rejects with an EngineError. */
export async function callEngine<T = unknown>(op: string, args: Args = {}): Promise<T> {
  const command = desktopCommand()
  if (command) {
    try {
      return (await command.postMessage({ op, args, token })) as T
    } catch (reason) {
      throw toEngineError(rejectionText(reason))
    }
  }
  let response: Response
  try {
    response = await fetch(BRIDGE_URL, {
      method: 'POST',
      headers: { 'Content-Type': 'text/plain' },
      // The token first: the bridge reads a large body on only for a caller
      // it finds signed in near the body's start.
      body: JSON.stringify({ token, op, args }),
    })
  } catch {
    throw new EngineError('core_offline', coreOfflineText())
  }
  let reply: BridgeReply
  try {
    reply = (await response.json()) as BridgeReply
  } catch (reason) {
    throw toEngineError(rejectionText(reason))
  }
  if (reply?.ok === false) throw toEngineError(typeof reply.error === 'string' ? reply.error : '')
  return reply?.data as T
}

/**
 * Sends one operation as the page goes away (closed or reloaded), without
 * waiting for its answer: the request is made to outlive the page.
 */
export function sendWhileLeaving(op: string, args: Args = {}): void {
  const command = desktopCommand()
  if (command) {
    void command.postMessage({ op, args, token }).catch(() => undefined)
    return
  }
  try {
    void fetch(BRIDGE_URL, {
      method: 'POST',
      headers: { 'Content-Type': 'text/plain' },
      body: JSON.stringify({ token, op, args }),
      keepalive: true,
    }).catch(() => undefined)
  } catch {
    // A page that cannot send any more leaves the call to be taken over later.
  }
}
