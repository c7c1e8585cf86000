import { describe, expect, it } from 'vitest'
import { firstName, funnelWidth, goalRing, greetingKey, lostSummary, queueTone, stillDueToday, topSources } from './home'
import type { FunnelStage, SourceRow } from '../reports/overview'

// The centre's clock runs at UTC+5: local 05:00 is 00:00 UTC.
const at = (utc: string) => Date.parse(utc)

describe('greetingKey', () => {
  it.each([
    ['04:59 local', '2026-12-07T23:59:00Z', 'night'],
    ['05:00 local', '2026-12-08T00:00:00Z', 'morning'],
    ['11:59 local', '2026-12-08T06:59:59Z', 'morning'],
    ['12:00 local', '2026-12-08T07:00:00Z', 'afternoon'],
    ['16:59 local', '2026-12-08T11:59:00Z', 'afternoon'],
    ['17:00 local', '2026-12-08T12:00:00Z', 'evening'],
    ['22:59 local', '2026-12-08T17:59:00Z', 'evening'],
    ['23:00 local', '2026-12-08T18:00:00Z', 'night'],
    ['00:30 local', '2026-12-08T19:30:00Z', 'night'],
  ])('%s is %s', (_name, utc, part) => {
    expect(greetingKey('Asia/Tashkent', at(utc))).toBe(`crm.home.greeting.${part}`)
  })
})

describe('stillDueToday', () => {
  it.each<[string, { tasks_due: number; tasks_overdue: number; tasks_to_do?: number }, number]>([
    ['one that fell late today is overdue only', { tasks_due: 5, tasks_overdue: 7, tasks_to_do: 10 }, 3],
    ['nothing late', { tasks_due: 4, tasks_overdue: 0, tasks_to_do: 4 }, 4],
    ['everything late', { tasks_due: 2, tasks_overdue: 6, tasks_to_do: 6 }, 0],
    ['an older engine without the to-do count', { tasks_due: 5, tasks_overdue: 7 }, 5],
  ])('%s', (_, stats, due) => {
    expect(stillDueToday(stats)).toBe(due)
    if (stats.tasks_to_do !== undefined) expect(stillDueToday(stats) + stats.tasks_overdue).toBe(stats.tasks_to_do)
  })
})

describe('home rules', () => {
  it.each([
    ['  Dilnoza  Karimova ', 'Dilnoza'],
    ['Aziz', 'Aziz'],
    ['', ''],
    [null, ''],
  ])('first name of %j', (name, expected) => {
    expect(firstName(name)).toBe(expected)
  })

  it.each([
    ['new', 'primary'],
    ['callback', 'warning'],
    ['retry', 'neutral'],
    ['trial', 'success'],
    ['hot', 'danger'],
    ['follow_up', 'neutral'],
    ['anything', 'neutral'],
  ])('the reason %s is %s', (kind, tone) => {
    expect(queueTone(kind)).toBe(tone)
  })

  it.each([
    ['a goal of 0 with 3 calls is a full ring', 3, 0, { value: 1, max: 1 }],
    ['a goal half reached', 5, 10, { value: 5, max: 10 }],
    ['more than the goal stops at the goal', 14, 10, { value: 10, max: 10 }],
  ])('%s', (_name, value, target, ring) => {
    expect(goalRing(value, target)).toEqual(ring)
  })

  it('shows the six largest sources with leads, bars against the largest', () => {
    const source = (name: string, leads: number): SourceRow => ({
      source_id: leads,
      name,
      kind: 'web',
      leads,
      enrolled: 0,
      conversion: 0,
      cost: 0,
      cost_per_lead: 0,
      cost_per_enrolment: 0,
      revenue: 0,
      roi: 0,
    })
    const rows = topSources([source('a', 1), source('b', 200), source('c', 0), ...[5, 9, 40, 80, 100, 3].map((n) => source(`s${n}`, n))])
    expect(rows.map((row) => row.source.name)).toEqual(['b', 's100', 's80', 's40', 's9', 's5'])
    expect(rows.map((row) => row.width)).toEqual([100, 50, 40, 20, 4.5, 3])
  })

  it('draws a reached funnel stage at least 4 wide and an empty one not at all', () => {
    const stage = (reached: number) => ({ reached }) as FunnelStage
    expect(funnelWidth(stage(1), 100)).toBe(4)
    expect(funnelWidth(stage(0), 100)).toBe(0)
    expect(funnelWidth(stage(50), 100)).toBe(50)
    expect(funnelWidth(stage(0), 0)).toBe(0)
  })

  it('names the most given lost reason, the first on a tie', () => {
    expect(
      lostSummary([
        { reason: 'expensive', count: 7 },
        { reason: 'far', count: 3 },
        { reason: 'time', count: 2 },
      ]),
    ).toEqual({ total: 12, top: { reason: 'expensive', count: 7 } })
    expect(
      lostSummary([
        { reason: 'a', count: 2 },
        { reason: 'b', count: 2 },
      ]).top?.reason,
    ).toBe('a')
    expect(lostSummary([])).toEqual({ total: 0, top: null })
  })
})
