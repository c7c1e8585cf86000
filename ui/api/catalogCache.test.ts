import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, defineComponent } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { QueryClient, VueQueryPlugin } from '@tanstack/vue-query'
import { stageFixture, userFixture } from './leadFixture'
import { refresh } from './queries'
import type { Catalog, Source } from './types'

const engineCatalog: { current: Catalog } = { current: { stages: [], sources: [], courses: [], users: [] } }
vi.mock('./engineApi', () => ({
  engineApi: {
    catalog: { get: () => Promise.resolve(engineCatalog.current) },
    settings: { get: () => Promise.resolve({ centre_name: 'Tavrin Academy' }) },
  },
}))
const { useCrmStore } = await import('./crm')
const { CATALOG_KEY } = await import('./catalogCache')
const { useLiveCatalog } = await import('./useLiveCatalog')

/** The open desk's frame, as far as the catalog goes. */
const LiveDesk = defineComponent({ setup: () => useLiveCatalog(), render: () => null })

const AGENT = userFixture(2, { username: 'aziz', full_name: 'Aziz Rakhimov', role: 'agent', active: true })
const INSTAGRAM: Source = { id: 4, key: 'instagram', name: 'Instagram', kind: 'social', monthly_cost: 0, active: true, external_id: null }
const STAGES = [stageFixture(2, 'trial', 'open', { position: 2 }), stageFixture(1, 'new', 'open', { position: 1 })]

/** The store as the desk makes it: inside an app that provides the query cache (not mounted). */
function storeInApp() {
  const queryClient = new QueryClient({ defaultOptions: { queries: { retry: false } } })
  const pinia = createPinia()
  createApp(LiveDesk).use(pinia).use(VueQueryPlugin, { queryClient })
  setActivePinia(pinia)
  return { crm: useCrmStore(), queryClient }
}

beforeEach(() => {
  engineCatalog.current = { stages: STAGES, sources: [], courses: [], users: [AGENT] }
})

describe('the catalog has one keeper, the query cache', () => {
  it('is read by the store from the cache, whoever put it there, and is gone once the cache is emptied', () => {
    const { crm, queryClient } = storeInApp()
    queryClient.setQueryData(CATALOG_KEY, engineCatalog.current)

    expect(crm.stages.map((stage) => stage.key)).toEqual(['new', 'trial'])
    expect(crm.memberName(AGENT.id)).toBe('Aziz Rakhimov')

    queryClient.clear()
    expect([crm.stages, crm.team]).toEqual([[], []])
  })

  it('is put in the cache when the store reads it again, and taken out when the store is reset', async () => {
    const { crm, queryClient } = storeInApp()
    await crm.reload()
    expect(queryClient.getQueryData(CATALOG_KEY)).toEqual(engineCatalog.current)

    engineCatalog.current = { ...engineCatalog.current, users: [] }
    await crm.reload()
    expect(queryClient.getQueryData(CATALOG_KEY)).toEqual({ stages: STAGES, sources: [], courses: [], users: [] })
    expect(crm.team).toEqual([])

    crm.$reset()
    expect([queryClient.getQueryData(CATALOG_KEY), crm.stages]).toEqual([undefined, []])
  })
})

describe('the live catalog on the open desk', () => {
  /** The shell's catalog follower, with one list of leads cached beside it. */
  async function openDesk() {
    const { crm, queryClient } = storeInApp()
    await crm.reload()
    const desk = mount(LiveDesk, { global: { plugins: [[VueQueryPlugin, { queryClient }]] } })
    await queryClient.fetchQuery({ queryKey: ['leads'], queryFn: () => Promise.resolve([]) })
    const leadsStale = () => queryClient.getQueryState(['leads'])?.isInvalidated === true
    return { crm, queryClient, desk, leadsStale }
  }

  it('makes every cached list stale when the catalog comes back different, and none when it comes back the same', async () => {
    const { crm, queryClient, desk, leadsStale } = await openDesk()

    await refresh(queryClient, ['catalog'])
    await flushPromises()
    expect(leadsStale()).toBe(false)

    engineCatalog.current = { ...engineCatalog.current, sources: [INSTAGRAM] }
    await crm.reload()
    await flushPromises()
    expect(leadsStale()).toBe(true)
    expect(crm.source(4)?.key).toBe('instagram')
    desk.unmount()
  })
})
