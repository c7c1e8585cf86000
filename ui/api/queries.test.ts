import { describe, expect, it } from 'vitest'
import { QueryClient } from '@tanstack/vue-query'
import { isQueryGroup, knownId, queryKey, refresh, type QueryGroup } from './queries'

const KEYS = [['lead', 7], ['leads', 'register', { page: 1 }], ['leads', 'palette'], ['tasks', 'open', 3], ['today']]

function cacheWith(keys: unknown[][]): QueryClient {
  const client = new QueryClient({ defaultOptions: { queries: { staleTime: Infinity } } })
  for (const key of keys) client.setQueryData(key, 1)
  return client
}

const staleKeys = (client: QueryClient) =>
  client
    .getQueryCache()
    .getAll()
    .filter((query) => query.isStale())
    .map((query) => JSON.stringify(query.queryKey))
    .sort()

describe('refresh', () => {
  it.each<[string, QueryGroup[] | undefined, string[]]>([
    ['one group: every key that begins with it, whatever follows', ['leads'], ['["leads","palette"]', '["leads","register",{"page":1}]']],
    ['"lead" is not a prefix of "leads"', ['lead'], ['["lead",7]']],
    ['several groups, one named twice', ['tasks', 'today', 'tasks'], ['["tasks","open",3]', '["today"]']],
    ['a group with nothing cached', ['overview'], []],
    ['no groups at all: everything', undefined, KEYS.map((key) => JSON.stringify(key)).sort()],
  ])('%s', async (_name, groups, expected) => {
    const client = cacheWith(KEYS)
    await refresh(client, groups)
    expect(staleKeys(client)).toEqual(expected)
  })
})

describe('query keys', () => {
  it('put the group first and keep the other entries as given', () => {
    const getter = () => 5
    expect(queryKey('lead', getter)).toEqual(['lead', getter])
    expect(queryKey('calls', 'history', null, 30)).toEqual(['calls', 'history', null, 30])
  })

  it.each([
    ['calls-queue', true],
    ['leads', true],
    ['reports', false],
    ['Leads', false],
    ['', false],
  ])('%j is a group: %s', (name, known) => {
    expect(isQueryGroup(name)).toBe(known)
  })
})

describe('knownId', () => {
  it.each([0, 7])('passes the id %s on', (id) => expect(knownId(id)).toBe(id))
  it.each([null, undefined])('refuses to ask with %s', (id) => {
    expect(() => knownId(id)).toThrow('Asked the engine before the record was chosen.')
  })
})
