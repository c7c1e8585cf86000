import type { LeadFilters } from './records/leads'
import type { LeadPage } from './types'

/** The engine's page when no `limit` is given, and its largest. */
const DEFAULT_LIMIT = 50
const LARGEST_LIMIT = 2000

/**
 * The leads of one window of `leads.list` (from `offset`, `limit` of them),
 * however many answers it takes. The engine ends a page early when its leads
 * would be too large to send, and says so only by a `total` past what it gave:
 * the rest of the window is asked for from where each answer ended, so that a
 * page of the register never skips the leads a short answer left out.
 */
export async function readLeadWindow(read: (filters: LeadFilters) => Promise<LeadPage>, filters: LeadFilters): Promise<LeadPage> {
  const first = await read(filters)
  if (!Array.isArray(first?.items)) return first
  const start = Math.max(filters.offset ?? 0, 0)
  const limit = Math.min(Math.max(filters.limit ?? DEFAULT_LIMIT, 1), LARGEST_LIMIT)
  const items = [...first.items]
  let total = first.total
  while (items.length < limit && start + items.length < total) {
    const next = await read({ ...filters, offset: start + items.length, limit: limit - items.length })
    if (!Array.isArray(next?.items) || next.items.length === 0) break
    items.push(...next.items)
    total = next.total
  }
  return { items, total }
}
