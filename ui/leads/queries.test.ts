import { beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { QueryClient, VueQueryPlugin } from '@tanstack/vue-query'
import { loadLanguage, registerCatalogueLoader, resetTranslations } from '@kit/i18n/i18n'
import { QUERY_GROUPS } from '../api/queries'
import common from '../texts/common/en'
import leads from '../texts/leads/en'

vi.mock('../common/toast', () => ({ toast: { success: () => undefined, error: () => undefined } }))
// Every write answers what its toast needs; `refuse` makes the next one fail.
let refuse = false
const answer = <T>(reply: T) => (refuse ? Promise.reject(new Error('refused')) : Promise.resolve(reply))
vi.mock('../api/engineApi', () => ({
  engineApi: {
    leads: {
      move: () => answer({ stage_name: 'Trial' }),
      assign: () => answer({ changed: 1 }),
      update: () => answer({}),
      note: () => answer({}),
      remove: () => answer({ changed: 1 }),
      create: () => answer({ lead: { id: 7, full_name: 'Aziza' } }),
      bulkMove: () => answer({ changed: 2 }),
      bulkTag: () => answer({ changed: 2 }),
      import: () => answer({ created: 1, skipped: 0 }),
    },
    tasks: { complete: () => answer({}) },
  },
}))

const { useBulkChanges, useCreateLead, useImportLeads, useLeadChanges, useSaveLead } = await import('./queries')

beforeEach(async () => {
  refuse = false
  setActivePinia(createPinia())
  resetTranslations()
  registerCatalogueLoader(() => Promise.resolve({ ...common, ...leads }))
  await loadLanguage('en')
})

// A cache holding a read of every group, and of lead 7 and lead 8, all fresh.
function cacheOfEveryGroup(): QueryClient {
  const client = new QueryClient({ defaultOptions: { queries: { staleTime: Infinity }, mutations: { retry: false } } })
  // The catalog is read by the crm store too, so it holds one (with nobody in it).
  for (const group of QUERY_GROUPS) client.setQueryData([group], group === 'catalog' ? { stages: [], sources: [], courses: [], users: [] } : 1)
  client.setQueryData(['lead', 7], 1)
  client.setQueryData(['lead', 8], 1)
  return client
}

const staleGroups = (client: QueryClient) =>
  [
    ...new Set(
      client
        .getQueryCache()
        .getAll()
        .filter((query) => query.isStale())
        .map((query) => String(query.queryKey[0])),
    ),
  ].sort()

// Any of the writes: only its `mutate` is called, with the case's value.
type AnyMutation = { mutate: (value: never) => void }
type Write = { name: string; make: () => AnyMutation; value: unknown; stale: string[] }

const PANEL = { leadId: 7 }
const noop = () => undefined
const WRITES: Write[] = [
  {
    name: 'a stage move',
    make: () => useLeadChanges(PANEL).move,
    value: { stageKey: 'trial' },
    stale: ['calls-queue', 'lead', 'leads', 'overview', 'tasks', 'today'],
  },
  { name: 'an owner', make: () => useLeadChanges(PANEL).assign, value: 3, stale: ['calls-queue', 'lead', 'leads', 'today'] },
  { name: 'an edit', make: () => useLeadChanges(PANEL).update, value: { patch: { note: 'x' } }, stale: ['lead', 'leads'] },
  {
    name: 'tags, with their own groups',
    make: () => useLeadChanges(PANEL).update,
    value: { patch: { tags: ['a'] }, groups: ['lead', 'leads', 'tags'] },
    stale: ['lead', 'leads', 'tags'],
  },
  { name: 'a note', make: () => useLeadChanges(PANEL).note, value: 'called back', stale: ['activities', 'lead', 'leads'] },
  { name: 'a follow-up done', make: () => useLeadChanges(PANEL).completeTask, value: 4, stale: ['calls-queue', 'lead', 'leads', 'tasks', 'today'] },
  {
    name: 'a new lead',
    make: () => useCreateLead({ onCreated: noop }),
    value: { full_name: 'Aziza' },
    stale: ['calls-queue', 'leads', 'overview', 'today'],
  },
  { name: "the edit dialog's save", make: () => useSaveLead({ leadId: 7, onSaved: noop }), value: { note: 'x' }, stale: ['lead', 'leads'] },
  {
    name: 'an import',
    make: () => useImportLeads({ onDone: noop }),
    value: [{ full_name: 'Aziza' }],
    stale: ['calls-queue', 'leads', 'overview', 'today'],
  },
  {
    name: 'a bulk move',
    make: () => useBulkChanges({ ids: [7, 8], done: noop }).move,
    value: { key: 'trial', name: 'Trial' },
    stale: ['calls-queue', 'lead', 'leads', 'overview', 'tags', 'today'],
  },
]

async function runWrite(write: Write, client: QueryClient): Promise<void> {
  let mutation!: AnyMutation
  const View = defineComponent({
    setup() {
      mutation = write.make()
      return () => h('div')
    },
  })
  mount(View, { global: { plugins: [[VueQueryPlugin, { queryClient: client }]] } })
  mutation.mutate(write.value as never)
  await flushPromises()
}

describe("the leads' writes", () => {
  it.each(WRITES)('$name makes stale what it shows up in, and nothing else', async (write) => {
    const client = cacheOfEveryGroup()
    await runWrite(write, client)
    expect(staleGroups(client)).toEqual(write.stale)
  })

  it.each(WRITES)('$name refused makes nothing stale', async (write) => {
    const client = cacheOfEveryGroup()
    refuse = true
    await runWrite(write, client)
    expect(staleGroups(client)).toEqual([])
  })

  it("a lead deleted from its panel drops that lead's read and leaves the other lead's", async () => {
    const client = cacheOfEveryGroup()
    await runWrite({ name: 'delete', make: () => useLeadChanges(PANEL).remove, value: undefined, stale: [] }, client)
    expect(client.getQueryData(['lead', 7])).toBeUndefined()
    expect(client.getQueryData(['lead', 8])).toBe(1)
    expect(staleGroups(client)).toEqual(['calls-queue', 'conversations', 'leads', 'overview', 'tasks', 'today'])
  })
})
