import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { QueryClient } from '@tanstack/vue-query'
import { EngineError } from '../api/engine'
import {
  announceEvents,
  createEventsPoller,
  eventsToToast,
  refreshForEvents,
  staleGroups,
  type FeedEvent,
  type FeedReply,
  type PollerDeps,
} from './poller'

const badges = { inbox: 1, tasks: 2, queue: 3, notifications: 4 }
let seq = 0
function event(kind: string, extra: Partial<FeedEvent> = {}): FeedEvent {
  seq += 1
  return { seq, kind, title: `${kind} ${seq}`, body: '', lead_id: null, user_id: null, notify: false, ...extra }
}

beforeEach(() => {
  seq = 0
})
afterEach(() => vi.useRealTimers())

function deps(replies: (FeedReply | Error)[], signedIn = true) {
  const calls: number[] = []
  const made: PollerDeps & { calls: number[] } = {
    calls,
    since: vi.fn((from: number) => {
      calls.push(from)
      const next = replies.shift()
      if (!next || next instanceof Error) return Promise.reject(next ?? new Error('no reply'))
      return Promise.resolve(next)
    }),
    signedIn: () => signedIn,
    setBadges: vi.fn(),
    loadWorkspace: vi.fn(),
    syncing: () => false,
    refresh: vi.fn(),
    announce: vi.fn(),
    unreachable: vi.fn(),
  }
  return made
}

describe('the events poller', () => {
  it('starts at -1, takes the badges and shows nothing for the first answer', async () => {
    const d = deps([
      { events: [event('lead.created', { notify: true })], seq: 10, badges },
      { events: [event('lead.updated', { notify: true })], seq: 11, badges },
    ])
    const poller = createEventsPoller(d)
    await poller.poll()
    expect(d.setBadges).toHaveBeenCalledWith(badges)
    expect(d.announce).not.toHaveBeenCalled()
    await poller.poll()
    expect(d.calls).toEqual([-1, 10])
    expect(d.refresh).toHaveBeenCalledTimes(1)
    expect(d.announce).toHaveBeenCalledTimes(1)
  })

  it('keeps its position and badges when a poll fails, and asks again from there', async () => {
    const d = deps([{ events: [], seq: 5, badges }, new Error('core away'), { events: [], seq: 5, badges }])
    const poller = createEventsPoller(d)
    await poller.poll()
    await poller.poll()
    await poller.poll()
    expect(d.calls).toEqual([-1, 5, 5])
    expect(d.setBadges).toHaveBeenCalledTimes(2)
    expect(poller.state.inFlight).toBe(false)
  })

  it('never stacks: a tick while a poll is out does nothing', async () => {
    let finish: (reply: FeedReply) => void = () => undefined
    const d = deps([])
    d.since = vi.fn(() => new Promise<FeedReply>((resolve) => (finish = resolve)))
    const poller = createEventsPoller(d)
    const first = poller.poll()
    await poller.poll()
    expect(d.since).toHaveBeenCalledTimes(1)
    finish({ events: [], seq: 1, badges })
    await first
    expect(poller.state.polls).toBe(1)
  })

  it('does nothing while nobody is signed in', async () => {
    const d = deps([], false)
    await createEventsPoller(d).poll()
    expect(d.since).not.toHaveBeenCalled()
  })

  it('asks for the workspace status on every 8th poll', async () => {
    const d = deps(Array.from({ length: 16 }, () => ({ events: [], seq: 0, badges })))
    const poller = createEventsPoller(d)
    for (let i = 0; i < 16; i++) await poller.poll()
    expect(d.loadWorkspace).toHaveBeenCalledTimes(2)
  })

  it('asks for the workspace status at every poll while a sync cycle runs', async () => {
    const d = deps(Array.from({ length: 6 }, () => ({ events: [], seq: 0, badges })))
    let syncing = true
    d.syncing = () => syncing
    const poller = createEventsPoller(d)
    for (let i = 0; i < 3; i++) await poller.poll()
    syncing = false
    for (let i = 0; i < 3; i++) await poller.poll()
    expect(d.loadWorkspace).toHaveBeenCalledTimes(3)
  })

  it('says once when the engine stops answering and once when it answers again; a refusal is an answer', async () => {
    const quiet = { events: [], seq: 0, badges }
    const offline = new EngineError('core_offline', 'The Corvantis CRM core is not running.')
    const d = deps([quiet, offline, offline, new EngineError('busy', 'The desk is preparing its figures.'), quiet, offline, quiet])
    const poller = createEventsPoller(d)
    const seen: boolean[][] = []
    for (let i = 0; i < 7; i++) {
      await poller.poll()
      seen.push(vi.mocked(d.unreachable).mock.calls.map(([down]) => down))
    }
    expect(seen.map((calls) => calls.join(','))).toEqual(['', 'true', 'true', 'true,false', 'true,false', 'true,false,true', 'true,false,true,false'])
  })

  it('polls at once and then every 2 s until stopped', async () => {
    vi.useFakeTimers()
    const d = deps(Array.from({ length: 5 }, () => ({ events: [], seq: 0, badges })))
    const poller = createEventsPoller(d)
    poller.start()
    await vi.advanceTimersByTimeAsync(4_100)
    poller.stop()
    await vi.advanceTimersByTimeAsync(10_000)
    expect(d.since).toHaveBeenCalledTimes(3)
  })
})

describe('refreshing the cache for a batch', () => {
  it.each([
    ['a reply refreshes the inbox and the lead, not the reports', ['message.received'], ['conversations', 'thread', 'lead'], ['reports', 'leads']],
    ['lead and task events', ['lead.updated', 'task.changed'], ['leads', 'tasks', 'calls-queue', 'today'], ['conversations']],
    ['campaign progress', ['campaign.progress'], ['campaigns', 'campaign'], ['lead']],
  ])('%s', (_name, kinds, stale, fresh) => {
    const groups = staleGroups(kinds.map((kind) => event(kind)))
    for (const group of stale) expect(groups?.has(group)).toBe(true)
    for (const group of fresh) expect(groups?.has(group)).toBe(false)
  })

  it.each([['sync.failed'], ['something.new']])('an unknown kind (%s) makes everything stale', (kind) => {
    expect(staleGroups([event('lead.created'), event(kind)])).toBeNull()
  })

  function cacheWith(keys: (string | number)[][]): QueryClient {
    const client = new QueryClient({ defaultOptions: { queries: { staleTime: Infinity } } })
    for (const key of keys) client.setQueryData(key, 1)
    return client
  }
  const stale = (client: QueryClient) =>
    client
      .getQueryCache()
      .getAll()
      .filter((query) => query.isStale())
      .map((query) => query.queryKey.join('/'))
      .sort()

  it('makes stale only the named first key elements', () => {
    const client = cacheWith([
      ['lead', 7],
      ['reports', 'overview'],
      ['thread', 7],
    ])
    refreshForEvents([event('message.received')], client, vi.fn())
    expect(stale(client)).toEqual(['lead/7', 'thread/7'])
  })

  it('a batch with data.reset reloads the catalogue and settings and makes everything stale', () => {
    const client = cacheWith([
      ['lead', 7],
      ['reports', 'overview'],
    ])
    const reload = vi.fn(() => Promise.resolve())
    refreshForEvents([event('data.reset'), event('lead.updated')], client, reload)
    expect(reload).toHaveBeenCalledTimes(1)
    expect(stale(client)).toEqual(['lead/7', 'reports/overview'])
  })
})

describe('toasts for notifying events', () => {
  it('keeps the last three for this user or everyone, in feed order', () => {
    const batch = [
      event('lead.created', { notify: true }),
      event('lead.created', { notify: true, user_id: 9 }),
      event('message.received', { notify: true, user_id: 3 }),
      event('call.finished', { notify: true }),
      event('lead.updated', { notify: false }),
      event('task.changed', { notify: true }),
      event('automation.run', { notify: true, user_id: null }),
    ]
    expect(eventsToToast(batch, 3).map((shown) => shown.seq)).toEqual([4, 6, 7])
    expect(eventsToToast(batch, 9).map((shown) => shown.seq)).toEqual([4, 6, 7])
    expect(eventsToToast(batch.slice(0, 3), 9).map((shown) => shown.seq)).toEqual([1, 2])
  })
})

describe('announcing the events', () => {
  it('a finished call warns, a reply succeeds with "Open lead", each under its pulse id', () => {
    const shown: [string, string, unknown][] = []
    const shower = {
      success: (title: string, options?: unknown) => (shown.push(['success', title, options]), 'x'),
      warning: (title: string, options?: unknown) => (shown.push(['warning', title, options]), 'x'),
    }
    const open = vi.fn()
    announceEvents(
      [
        event('call.finished', { notify: true, title: 'Missed call', body: '' }),
        event('message.received', { notify: true, title: 'Reply from Madina', body: 'See you Monday', lead_id: 7 }),
      ],
      3,
      shower,
      { label: 'Open lead', open },
    )
    expect(shown.map(([tone, title]) => [tone, title])).toEqual([
      ['warning', 'Missed call'],
      ['success', 'Reply from Madina'],
    ])
    expect(shown[0]?.[2]).toEqual({ id: 'pulse-1', news: true, description: undefined, action: undefined })
    const reply = shown[1]?.[2] as { id: string; description: string; action: { label: string; onClick: () => void } }
    expect(reply).toMatchObject({ id: 'pulse-2', description: 'See you Monday', action: { label: 'Open lead' } })
    reply.action.onClick()
    expect(open).toHaveBeenCalledWith(7)
  })
})
