import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

// The module reads the stored token once at load, so each test loads it fresh.
async function loadEngine() {
  vi.resetModules()
  return import('./engine')
}

beforeEach(() => {
  localStorage.clear()
})

afterEach(() => {
  vi.unstubAllGlobals()
  delete (window as { webkit?: unknown }).webkit
})

describe('toEngineError', () => {
  it.each([
    ['not_found: Unknown operation `x.y`.', 'not_found', 'Unknown operation `x.y`.'],
    ['password_weak: Too short.', 'password_weak', 'Too short.'],
    ['invalid: first line\nsecond line', 'invalid', 'first line\nsecond line'],
    ['TypeError: Failed to fetch', 'error', 'TypeError: Failed to fetch'],
    ['Not a code: text', 'error', 'Not a code: text'],
    ['invalid:no blank', 'error', 'invalid:no blank'],
    ['', 'error', 'Something went wrong.'],
  ])('%j', async (text, code, message) => {
    const { toEngineError, EngineError } = await loadEngine()
    const error = toEngineError(text)
    expect(error).toBeInstanceOf(EngineError)
    expect(error.name).toBe('EngineError')
    expect([error.code, error.message]).toEqual([code, message])
  })

  it('calls the unauthorized handler for unauthorized only', async () => {
    const { toEngineError, setUnauthorizedHandler } = await loadEngine()
    const handler = vi.fn()
    toEngineError('unauthorized: Sign in to continue.')
    setUnauthorizedHandler(handler)
    toEngineError('forbidden: No.')
    expect(handler).not.toHaveBeenCalled()
    toEngineError('unauthorized: Sign in to continue.')
    expect(handler).toHaveBeenCalledTimes(1)
  })
})

describe('the session token', () => {
  it('is read from storage once, as raw text', async () => {
    localStorage.setItem('corvantis.crm.token', 'abc-123')
    const { hasToken, currentToken } = await loadEngine()
    expect(hasToken()).toBe(true)
    expect(currentToken()).toBe('abc-123')
  })

  it.each([null, ''])('setToken(%j) removes the stored token', async (value) => {
    localStorage.setItem('corvantis.crm.token', 'abc')
    const { setToken, hasToken } = await loadEngine()
    setToken(value)
    expect(localStorage.getItem('corvantis.crm.token')).toBeNull()
    expect(hasToken()).toBe(false)
  })

  it('still holds the token when storage refuses it', async () => {
    const { setToken, currentToken } = await loadEngine()
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('denied')
    })
    setToken('t-1')
    expect(currentToken()).toBe('t-1')
  })
})

function bridgeReply(body: unknown) {
  return vi.fn().mockResolvedValue(new Response(JSON.stringify(body), { status: 200 }))
}

describe('callEngine through the bridge', () => {
  it('posts op, args and token as text/plain and returns data', async () => {
    localStorage.setItem('corvantis.crm.token', 'tok')
    const fetch = bridgeReply({ ok: true, data: { id: 5 } })
    vi.stubGlobal('fetch', fetch)
    const { callEngine, BRIDGE_URL } = await loadEngine()
    await expect(callEngine('leads.get', { id: 5 })).resolves.toEqual({ id: 5 })
    expect(BRIDGE_URL).toBe('http://127.0.0.1:5184/call')
    const [url, init] = fetch.mock.calls[0] as [string, RequestInit]
    expect(url).toBe(BRIDGE_URL)
    expect(init.method).toBe('POST')
    expect(init.headers).toEqual({ 'Content-Type': 'text/plain' })
    expect(JSON.parse(init.body as string)).toEqual({ op: 'leads.get', args: { id: 5 }, token: 'tok' })
  })

  it('puts the token first, where the bridge looks for it in a large body', async () => {
    localStorage.setItem('corvantis.crm.token', 'tok')
    const fetch = bridgeReply({ ok: true, data: null })
    vi.stubGlobal('fetch', fetch)
    const { callEngine } = await loadEngine()
    await callEngine('files.save', { name: 'a.csv', data_base64: 'eA=='.repeat(20000) })
    const init = fetch.mock.calls[0]?.[1] as RequestInit
    expect((init.body as string).startsWith('{"token":"tok","op":"files.save",')).toBe(true)
  })

  it('sends the empty object and a null token by default', async () => {
    const fetch = bridgeReply({ ok: true, data: null })
    vi.stubGlobal('fetch', fetch)
    const { callEngine } = await loadEngine()
    await callEngine('auth.me')
    const init = fetch.mock.calls[0]?.[1] as RequestInit
    expect(JSON.parse(init.body as string)).toEqual({ op: 'auth.me', args: {}, token: null })
  })

  it.each([
    [{ ok: false, error: 'conflict: Someone changed it.' }, 'conflict', 'Someone changed it.'],
    [{ ok: false }, 'error', 'Something went wrong.'],
  ])('turns %j into an EngineError', async (body, code, message) => {
    vi.stubGlobal('fetch', bridgeReply(body))
    const { callEngine } = await loadEngine()
    await expect(callEngine('x.y')).rejects.toMatchObject({ name: 'EngineError', code, message })
  })

  it('reports core_offline when nothing listens', async () => {
    vi.stubGlobal('fetch', vi.fn().mockRejectedValue(new TypeError('Failed to fetch')))
    const { callEngine } = await loadEngine()
    await expect(callEngine('auth.me')).rejects.toMatchObject({
      code: 'core_offline',
      message: 'The Corvantis CRM core is not running.',
    })
  })
})

describe('callEngine in the desktop window', () => {
  function installCommand(postMessage: (message: unknown) => Promise<unknown>) {
    ;(window as { webkit?: unknown }).webkit = { messageHandlers: { crm: { postMessage } } }
  }

  it('invokes the crm command with op, args and token', async () => {
    const fetch = vi.fn()
    vi.stubGlobal('fetch', fetch)
    const postMessage = vi.fn().mockResolvedValue([1, 2])
    installCommand(postMessage)
    const { callEngine, inDesktopWindow, setToken } = await loadEngine()
    setToken('desk')
    expect(inDesktopWindow()).toBe(true)
    await expect(callEngine('leads.tags')).resolves.toEqual([1, 2])
    expect(postMessage).toHaveBeenCalledWith({ op: 'leads.tags', args: {}, token: 'desk' })
    expect(fetch).not.toHaveBeenCalled()
  })

  it.each([
    ['a text', 'forbidden: Only the centre’s leadership can do this.', 'forbidden'],
    ['an Error', new Error('busy: Try again.'), 'busy'],
    ['something else', 42, 'error'],
  ])('splits a rejection that is %s', async (_name, reason, code) => {
    // The window may reject with a bare text or any other value.
    // eslint-disable-next-line @typescript-eslint/prefer-promise-reject-errors
    installCommand(() => Promise.reject(reason))
    const { callEngine } = await loadEngine()
    await expect(callEngine('x.y')).rejects.toMatchObject({ code })
  })
})
