import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory, type RouteRecordRaw } from 'vue-router'
import { QueryClient } from '@tanstack/vue-query'
import type * as EngineModule from '../api/engine'

// A stand-in engine: the workspace mode, the signed-in user behind the token,
// and whether the engine is running at all.
const engine = {
  mode: 'sample' as string | null,
  user: null as null | { id: number; role: string; username: string; full_name: string },
  running: true,
}

vi.mock('../api/engine', async (importOriginal) => {
  const actual = await importOriginal<typeof EngineModule>()
  return {
    ...actual,
    callEngine: vi.fn((op: string) => {
      if (!engine.running) return Promise.reject(new actual.EngineError('core_offline', 'down'))
      switch (op) {
        case 'workspace.status':
          return engine.mode === null
            ? Promise.reject(actual.toEngineError('not_found: Unknown operation `workspace.status`.'))
            : Promise.resolve({ mode: engine.mode })
        case 'auth.me':
          return Promise.resolve(engine.user)
        case 'catalog.get':
          return Promise.resolve({ stages: [], sources: [], courses: [], users: [] })
        case 'settings.get':
          return Promise.resolve({})
        default:
          return Promise.reject(actual.toEngineError('unauthorized: Sign in to continue.'))
      }
    }),
  }
})

const { createAppRouter } = await import('./router')
const { routes } = await import('./routes')
const { setToken, callEngine } = await import('../api/engine')
const { useCrmStore } = await import('../api/crm')

const agent = { id: 3, role: 'agent', username: 'aziz', full_name: 'Aziz' }
const admin = { id: 1, role: 'admin', username: 'boss', full_name: 'Boss' }

async function landOn(address: string): Promise<string> {
  const router = createAppRouter(new QueryClient(), createMemoryHistory())
  await router.push(address)
  return router.currentRoute.value.fullPath
}

beforeEach(() => {
  setActivePinia(createPinia())
  localStorage.clear()
  setToken(null)
  Object.assign(engine, { mode: 'sample', user: null, running: true })
})

describe('the navigation guard', () => {
  it.each<[string, string | null, typeof agent | null, string, string]>([
    ['new workspace, any address', 'new', null, '/leads', '/welcome'],
    ['new workspace, welcome', 'new', null, '/welcome', '/welcome'],
    ['sample workspace, welcome, signed out', 'sample', null, '/welcome', '/sign-in'],
    ['sample workspace, welcome, signed in', 'sample', admin, '/welcome', '/'],
    ['signed out, deep address', 'sample', null, '/leads?stage=new', '/sign-in?next=/leads?stage=new'],
    ['signed out, start page', 'sample', null, '/', '/sign-in'],
    ['signed out, unknown address', 'sample', null, '/nowhere', '/sign-in?next=/nowhere'],
    ['engine without a workspace status', null, null, '/welcome', '/sign-in'],
    ['signed in, sign-in page', 'centre', admin, '/sign-in', '/'],
    ['signed in, sign-in page with next', 'sample', admin, '/sign-in?next=/leads%3Fstage%3Dnew', '/leads?stage=new'],
    ['signed in, sign-in page with a next outside', 'sample', admin, '/sign-in?next=//elsewhere.example', '/'],
    ['agent asking for the team', 'sample', agent, '/team', '/team/3'],
    ['agent asking for another card', 'sample', agent, '/team/7', '/team/3'],
    ['agent on their own card', 'sample', agent, '/team/3', '/team/3'],
    ['administrator on the team', 'sample', admin, '/team', '/team'],
    ['administrator on a card', 'sample', admin, '/team/7', '/team/7'],
  ])(
    '%s',
    async (_name, mode, user, address, expected) => {
      engine.mode = mode
      engine.user = user
      if (user) setToken('token')
      expect(await landOn(address)).toBe(expected)
      // The first landing on each page compiles its lazily loaded module.
    },
    30_000,
  )

  it('asks for the workspace status only once per run', async () => {
    const router = createAppRouter(new QueryClient(), createMemoryHistory())
    await router.push('/sign-in')
    await router.push('/welcome')
    const asked = vi.mocked(callEngine).mock.calls.filter(([op]) => op === 'workspace.status')
    expect(asked).toHaveLength(1)
  })

  it('with the engine away, keeps the token and shows the sign-in page with next', async () => {
    engine.running = false
    setToken('kept')
    expect(await landOn('/leads')).toBe('/sign-in?next=/leads')
    expect(localStorage.getItem('corvantis.crm.token')).toBe('kept')
  })
})

describe('an ended session', () => {
  it('forgets the user, empties the cache and shows sign-in once', async () => {
    engine.user = admin
    setToken('token')
    const queryClient = new QueryClient()
    const router = createAppRouter(queryClient, createMemoryHistory())
    await router.push('/leads')
    queryClient.setQueryData(['leads'], [1])
    const replace = vi.spyOn(router, 'replace')
    engine.user = null
    await Promise.allSettled([callEngine('leads.list'), callEngine('tasks.list')])
    expect(useCrmStore().user).toBeNull()
    expect(queryClient.getQueryData(['leads'])).toBeUndefined()
    expect(replace).toHaveBeenCalledTimes(1)
    await vi.waitFor(() => expect(router.currentRoute.value.name).toBe('sign-in'))
    expect(router.currentRoute.value.query.next).toBeUndefined()
  })
})

describe('the route table', () => {
  it.each([
    ['/campaigns/new', 'campaign-new'],
    ['/campaigns/12', 'campaign'],
    ['/campaigns/12x', 'not-found'],
    ['/calls/live/42', 'call-live'],
    ['/calls/live/4x', 'not-found'],
    ['/calls', 'calls'],
    ['/calls/history', 'calls'],
    ['/library/scripts/new', 'script-new'],
    ['/library/scripts/5', 'script'],
    ['/library/templates', 'library'],
    ['/automations/new', 'automation-new'],
    ['/team/9', 'team-member'],
    ['/reports/funnel', 'reports'],
    ['/settings', 'settings'],
    ['/', 'home'],
  ])('%s is %s', async (address, name) => {
    engine.user = admin
    setToken('token')
    const router = createAppRouter(new QueryClient(), createMemoryHistory())
    await router.push(address)
    expect(router.currentRoute.value.name).toBe(name)
  })

  it('loads every page on first use', () => {
    const eager: string[] = []
    const visit = (records: RouteRecordRaw[]) => {
      for (const record of records) {
        if (record.name !== undefined && typeof record.component !== 'function') eager.push(String(record.name))
        if (record.children) visit(record.children)
      }
    }
    visit(routes)
    expect(eager).toEqual([])
  })

  it.each([
    ['/inbox', 'full'],
    ['/lumoai', 'full'],
    ['/calls/live/3', 'full'],
    ['/leads', undefined],
  ])('%s has layout %s', async (address, layout) => {
    engine.user = admin
    setToken('token')
    const router = createAppRouter(new QueryClient(), createMemoryHistory())
    await router.push(address)
    expect(router.currentRoute.value.meta.layout).toBe(layout)
  })
})
