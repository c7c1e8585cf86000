import { describe, expect, it } from 'vitest'
import { readLeadWindow } from './leadPages'
import type { LeadFilters } from './records/leads'
import type { Lead, LeadPage } from './types'

const ALL = 120

/** An engine holding leads 1..ALL whose answers end after `fits` leads, as large leads make it. */
function engine(fits: number) {
  const asked: LeadFilters[] = []
  const read = (filters: LeadFilters): Promise<LeadPage> => {
    asked.push(filters)
    const offset = filters.offset ?? 0
    const count = Math.min(filters.limit ?? 50, fits)
    const ids = Array.from({ length: Math.max(Math.min(count, ALL - offset), 0) }, (_, i) => offset + i + 1)
    return Promise.resolve({ items: ids.map((id) => ({ id }) as Lead), total: ALL })
  }
  return { asked, read }
}

describe('readLeadWindow', () => {
  it.each<[string, LeadFilters, number, number[], number]>([
    ['a whole answer is one read', { limit: 25, offset: 25 }, 1000, range(26, 50), 1],
    ['short answers are read on from where each ended', { limit: 25, offset: 25 }, 10, range(26, 50), 3],
    ['the window stops at the last lead', { limit: 50, offset: 100 }, 7, range(101, 120), 3],
    ['no limit is the engine default of 50', {}, 20, range(1, 50), 3],
    ['an offset past the end reads once', { limit: 25, offset: 500 }, 10, [], 1],
  ])('%s', async (_name, filters, fits, expected, reads) => {
    const { asked, read } = engine(fits)
    const page = await readLeadWindow(read, filters)
    expect(page.items.map((lead) => lead.id)).toEqual(expected)
    expect(page.total).toBe(ALL)
    expect(asked).toHaveLength(reads)
  })

  it('keeps the filters in every read and asks only for what is missing', async () => {
    const { asked, read } = engine(10)
    await readLeadWindow(read, { stage_kind: 'open', sort: '-score', limit: 25, offset: 0 })
    expect(asked).toEqual([
      { stage_kind: 'open', sort: '-score', limit: 25, offset: 0 },
      { stage_kind: 'open', sort: '-score', limit: 15, offset: 10 },
      { stage_kind: 'open', sort: '-score', limit: 5, offset: 20 },
    ])
  })
})

function range(from: number, to: number): number[] {
  return Array.from({ length: to - from + 1 }, (_, i) => from + i)
}
