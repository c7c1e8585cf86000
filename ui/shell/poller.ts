import type { QueryClient } from '@tanstack/vue-query'
import { EngineError } from '../api/engine'
import { isQueryGroup, refresh, type QueryGroup } from '../api/queries'
import type { FeedEvent, FeedReply } from '../api/records/events'
import type { Badges } from '../api/types'

export type { FeedEvent, FeedReply } from '../api/records/events'

// The engine has no push channel: the signed-in frame asks the events feed
// every 2 s (and the workspace status every 16 s, or every poll while a sync
// cycle runs), writes the badges, makes the cached queries of what happened stale
// and announces the notifying events as toasts.

export const POLL_MS = 2_000
const WORKSPACE_EVERY = 8
const TOASTED = 3

/** Which first query-key elements each event-kind prefix makes stale. */
export const REFRESH_MAP: readonly (readonly [string, readonly QueryGroup[]])[] = [
  // A lead event may come from a pull that brought the lead's stage or owner with it.
  ['lead.', ['leads', 'lead', 'today', 'overview', 'calls-queue', 'ai-insights', 'tags', 'activities', 'audience', 'catalog']],
  ['message.', ['conversations', 'thread', 'lead', 'outbox', 'message-stats', 'today', 'campaigns', 'campaign', 'activities']],
  ['automation.', ['automations', 'automation-runs', 'lead', 'activities']],
  ['task.', ['tasks', 'today', 'lead', 'calls-queue']],
  ['call.', ['calls', 'call', 'calls-queue', 'lead', 'today', 'ai-team', 'ai-agent', 'overview', 'activities']],
  ['campaign.', ['campaigns', 'campaign']],
]

/**
 * The first key elements a batch makes stale; `null` when everything must go
 * stale (an event kind that no prefix names).
 */
export function staleGroups(events: readonly FeedEvent[]): ReadonlySet<string> | null {
  const groups = new Set<QueryGroup>()
  for (const event of events) {
    const entry = REFRESH_MAP.find(([prefix]) => event.kind.startsWith(prefix))
    if (!entry) return null
    for (const group of entry[1]) groups.add(group)
  }
  return groups
}

/** Refreshes the cache for one batch; a sample reset reloads the catalogue and settings too. */
export function refreshForEvents(events: readonly FeedEvent[], queryClient: QueryClient, reload: () => Promise<void>): void {
  if (events.some((event) => event.kind === 'data.reset')) {
    reload().catch(() => undefined)
    void refresh(queryClient)
    return
  }
  // An event kind the map does not name makes everything stale.
  const groups = staleGroups(events)
  void refresh(queryClient, groups === null ? undefined : [...groups].filter(isQueryGroup))
}

/** The notifying events for this user (or everyone), the last three in feed order. */
export function eventsToToast(events: readonly FeedEvent[], userId: number | null): FeedEvent[] {
  return events
    .filter((event) => event.notify === true && (event.user_id === null || event.user_id === undefined || event.user_id === userId))
    .slice(-TOASTED)
}

export interface ToastShower {
  success: (title: string, options?: ToastShowOptions) => string
  warning: (title: string, options?: ToastShowOptions) => string
}
interface ToastShowOptions {
  id?: string
  news?: boolean
  description?: string
  action?: { label: string; onClick: () => void }
}

/**
 * Shows the batch's notifying events for this user: a warning for calls, a
 * success otherwise, one toast per event ("pulse-" and its seq), with "Open
 * lead" when the event names a lead.
 */
export function announceEvents(
  events: readonly FeedEvent[],
  userId: number | null,
  shower: ToastShower,
  openLead: { label: string; open: (leadId: number) => void },
): void {
  for (const event of eventsToToast(events, userId)) {
    const leadId = event.lead_id
    const show = event.kind.startsWith('call.') ? shower.warning : shower.success
    show(event.title, {
      id: `pulse-${event.seq}`,
      news: true,
      description: event.body || undefined,
      action: leadId !== null && leadId !== undefined ? { label: openLead.label, onClick: () => openLead.open(leadId) } : undefined,
    })
  }
}

export interface PollerDeps {
  since: (seq: number) => Promise<FeedReply>
  signedIn: () => boolean
  setBadges: (badges: Badges) => void
  loadWorkspace: () => void
  /**
   * True while the status changes by the second (a sync cycle runs, the figures
   * are being prepared): it is then asked at every poll, so the end shows at once.
   */
  syncing: () => boolean
  refresh: (events: FeedEvent[]) => void
  announce: (events: FeedEvent[]) => void
  /** The engine stopped answering (`true`) or answers again (`false`); called on each change. */
  unreachable: (down: boolean) => void
}

export interface Poller {
  poll: () => Promise<void>
  start: () => void
  stop: () => void
  readonly state: { seq: number; inFlight: boolean; polls: number; down: boolean }
}

/** True when a failed poll never reached the engine (as opposed to the engine refusing it). */
export function notAnswering(error: unknown): boolean {
  return !(error instanceof EngineError) || error.code === 'core_offline'
}

export function createEventsPoller(deps: PollerDeps): Poller {
  const state = { seq: -1, inFlight: false, polls: 0, down: false }
  function reached(answered: boolean): void {
    if (state.down === !answered) return
    state.down = !answered
    deps.unreachable(state.down)
  }
  let timer: ReturnType<typeof setInterval> | null = null

  async function poll(): Promise<void> {
    if (state.inFlight || !deps.signedIn()) return
    state.inFlight = true
    state.polls += 1
    if (state.polls % WORKSPACE_EVERY === 0 || deps.syncing()) deps.loadWorkspace()
    try {
      const first = state.seq < 0
      const reply = await deps.since(state.seq)
      reached(true)
      state.seq = reply.seq
      deps.setBadges(reply.badges)
      if (first || reply.events.length === 0) return
      deps.refresh(reply.events)
      deps.announce(reply.events)
    } catch (error) {
      // The next poll asks again from the same position.
      reached(!notAnswering(error))
    } finally {
      state.inFlight = false
    }
  }

  return {
    poll,
    start() {
      if (timer !== null) return
      void poll()
      timer = setInterval(() => void poll(), POLL_MS)
    },
    stop() {
      if (timer !== null) clearInterval(timer)
      timer = null
    },
    state,
  }
}
