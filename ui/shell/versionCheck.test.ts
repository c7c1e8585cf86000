import { describe, expect, it, vi } from 'vitest'
import { CHECK_MS, createVersionCheck } from './versionCheck'

function reply(body: unknown, ok = true): Response {
  return new Response(JSON.stringify(body), { status: ok ? 200 : 500 })
}

describe('the newer-interface check', () => {
  it.each([
    ['the same stamp', reply({ build: '20261209131456' }), false],
    ['another stamp', reply({ build: '20261210090000' }), true],
    ['a failed answer', reply({ build: 'x' }, false), false],
    ['an answer that is not JSON', new Response('<html>'), false],
    ['no build', reply({}), false],
  ])('%s', async (_name, answer, stale) => {
    let now = 1_000
    const fetcher = vi.fn(() => Promise.resolve(answer))
    const check = createVersionCheck('20261209131456', fetcher, () => now)
    now += CHECK_MS
    await check.attempt()
    expect(fetcher).toHaveBeenCalledWith(`/version.json?t=${now}`, { cache: 'no-store' })
    expect(check.stale.value).toBe(stale)
  })

  it('does not ask again within ten minutes of the last check, nor once stale', async () => {
    let now = 0
    const fetcher = vi.fn(() => Promise.resolve(reply({ build: 'other' })))
    const check = createVersionCheck('mine', fetcher, () => now)
    now = CHECK_MS - 1
    await check.attempt()
    expect(fetcher).not.toHaveBeenCalled()
    now = CHECK_MS
    await check.attempt()
    now = 3 * CHECK_MS
    await check.attempt()
    expect(fetcher).toHaveBeenCalledTimes(1)
    expect(check.stale.value).toBe(true)
  })
})
