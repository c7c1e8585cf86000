import { beforeEach, describe, expect, it, vi } from 'vitest'
import { userFixture } from './leadFixture'
import { createPinia, setActivePinia } from 'pinia'
import type * as EngineModule from './engine'

const calls: { op: string; args: unknown }[] = []
let answer: (op: string) => unknown = () => null

vi.mock('./engine', async (importOriginal) => {
  const actual = await importOriginal<typeof EngineModule>()
  return {
    ...actual,
    callEngine: vi.fn((op: string, args: unknown = {}) => {
      calls.push({ op, args })
      try {
        return Promise.resolve(answer(op))
      } catch (error) {
        return Promise.reject(error instanceof Error ? error : new Error(String(error)))
      }
    }),
  }
})

const { engineApi, MAX_RECORDING_BYTES } = await import('./engineApi')
const { EngineError, setToken, hasToken } = await import('./engine')
const { useCrmStore } = await import('./crm')

beforeEach(() => {
  calls.length = 0
  answer = () => null
  localStorage.clear()
  setToken(null)
  setActivePinia(createPinia())
})

describe('engineApi arguments', () => {
  it.each<[string, () => Promise<unknown>, string, unknown]>([
    ['move without a lost reason', () => engineApi.leads.move(4, 'won'), 'leads.move', { id: 4, stage_key: 'won', lost_reason: null }],
    ['login without a new password', () => engineApi.auth.login('aziz', 'pw'), 'auth.login', { username: 'aziz', password: 'pw' }],
    [
      'login with a new password',
      () => engineApi.auth.login('aziz', 'pw', 'pw2'),
      'auth.login',
      { username: 'aziz', password: 'pw', new_password: 'pw2' },
    ],
    ['workspace status without a language', () => engineApi.workspace.status(), 'workspace.status', {}],
    ['workspace status in Russian', () => engineApi.workspace.status('ru'), 'workspace.status', { lang: 'ru' }],
    ['passed-through filters', () => engineApi.leads.list({ stage_kind: 'open' }), 'leads.list', { stage_kind: 'open' }],
    ['renamed operation', () => engineApi.users.remove(3), 'users.delete', { id: 3 }],
    ['events feed', () => engineApi.pulse.since(-1), 'events.since', { seq: -1 }],
    ['read all notices', () => engineApi.pulse.readNotices(), 'notices.read', { id: null }],
    [
      'finish spreads the result',
      () => engineApi.calls.finish(9, { outcome: 'busy', notes: '' }),
      'calls.finish',
      { id: 9, outcome: 'busy', notes: '' },
    ],
    ['defaults', () => engineApi.ai.agent(2), 'ai.agent', { user_id: 2, days: 30 }],
    ['a new question', () => engineApi.ai.ask('Who first?'), 'ai.ask', { text: 'Who first?', conversation_id: null }],
    ['a question in Uzbek', () => engineApi.ai.ask('Kimga?', 7, 'uz'), 'ai.ask', { text: 'Kimga?', conversation_id: 7, lang: 'uz' }],
    ['overview without owner', () => engineApi.reports.overview(), 'reports.overview', { days: 30, owner_id: null }],
    ['save a file', () => engineApi.files.save('a.csv', 'eA=='), 'files.save', { name: 'a.csv', data_base64: 'eA==' }],
  ])('%s', async (_name, run, op, args) => {
    await run()
    expect(calls).toEqual([{ op, args }])
  })

  it('sends a recording of exactly 50 MB and refuses one byte more before any call', async () => {
    const file = (size: number) => {
      const blob = new File(['x'], 'call.ogg', { type: 'audio/ogg' })
      Object.defineProperty(blob, 'size', { value: size })
      return blob
    }
    await engineApi.recordings.uploadData(7, file(MAX_RECORDING_BYTES), 12)
    expect(calls[0]).toMatchObject({
      op: 'recordings.upload_data',
      args: { call_id: 7, name: 'call.ogg', mime: 'audio/ogg', data_base64: 'eA==', duration_sec: 12 },
    })
    await expect(engineApi.recordings.uploadData(7, file(MAX_RECORDING_BYTES + 1), 12)).rejects.toMatchObject({
      code: 'invalid',
      message: 'The recording is larger than 50 MB.',
    })
    expect(calls).toHaveLength(1)
  })
})

describe('the crm store', () => {
  it.each([
    ['unauthorized', false],
    ['core_offline', true],
  ])('restore after %s keeps the token: %s', async (code, kept) => {
    setToken('stored')
    answer = () => {
      throw new EngineError(code, 'x')
    }
    const crm = useCrmStore()
    await expect(crm.restore()).resolves.toBe(false)
    expect(hasToken()).toBe(kept)
    expect(crm.user).toBeNull()
  })

  it('restore with a user loads the catalog and settings', async () => {
    setToken('stored')
    answer = (op) =>
      op === 'auth.me'
        ? { id: 3, role: 'agent', full_name: 'Aziz', username: 'aziz' }
        : op === 'catalog.get'
          ? {
              stages: [
                { id: 1, key: 'b', position: 2, kind: 'open', name: 'B' },
                { id: 2, key: 'a', position: 1, kind: 'won', name: 'A' },
              ],
              sources: [],
              courses: [],
              users: [],
            }
          : { centre_name: 'Nur', is_demo: true }
    const crm = useCrmStore()
    await expect(crm.restore()).resolves.toBe(true)
    expect(crm.user?.id).toBe(3)
    expect(crm.stages.map((stage) => stage.key)).toEqual(['a', 'b'])
    expect(crm.openStages.map((stage) => stage.key)).toEqual(['b'])
    expect(crm.isSample).toBe(true)
    expect(crm.centreName).toBe('Nur')
  })

  it('restore with no user forgets the token', async () => {
    setToken('stored')
    const crm = useCrmStore()
    await expect(crm.restore()).resolves.toBe(false)
    expect(hasToken()).toBe(false)
  })

  it('loadWorkspace keeps the old status on failure and marks itself asked', async () => {
    const crm = useCrmStore()
    crm.setWorkspace({ mode: 'sample' })
    answer = () => {
      throw new EngineError('core_offline', 'down')
    }
    await expect(crm.loadWorkspace()).resolves.toEqual({ mode: 'sample' })
    expect(crm.workspaceChecked).toBe(true)
  })

  it('signIn stores the token, fills the store and asks for the workspace', async () => {
    answer = (op) =>
      op === 'auth.login'
        ? { user: { id: 1, role: 'admin', username: 'boss', full_name: 'Boss' }, token: 'new-token' }
        : op === 'catalog.get'
          ? { stages: [], sources: [], courses: [], users: [] }
          : op === 'workspace.status'
            ? { mode: 'sample' }
            : {}
    const crm = useCrmStore()
    await crm.signIn('boss', 'pw')
    expect(localStorage.getItem('corvantis.crm.token')).toBe('new-token')
    expect(crm.isAdmin).toBe(true)
    await vi.waitFor(() => expect(crm.mode).toBe('sample'))
    expect(calls.map((call) => call.op)).toContain('workspace.status')
  })

  it('signOut forgets even when the engine fails', async () => {
    setToken('t')
    answer = () => {
      throw new EngineError('core_offline', 'down')
    }
    const crm = useCrmStore()
    crm.user = userFixture(1, { role: 'admin', username: 'b', full_name: 'B' })
    await crm.signOut()
    expect(crm.user).toBeNull()
    expect(hasToken()).toBe(false)
  })
})
