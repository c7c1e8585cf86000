import { leadFixture, stageFixture } from '../api/leadFixture'
import type { Lead } from '../api/types'
import { describe, expect, it } from 'vitest'
import type { Stage } from '../api/types'
import { boardFigures, columnCards, columnCount, joinCards, matchesSearch, stageTime } from './board'

function lead(id: number, change: Partial<Lead> = {}): Lead {
  return {
    ...leadFixture(id),
    id,
    full_name: `Lead ${id}`,
    student_name: null,
    phone: '',
    course_id: null,
    course_name: null,
    source_name: null,
    stage_key: 'new',
    stage_name: 'New',
    stage_kind: 'open',
    stage_color: null,
    stage_changed_at: '2026-12-01T00:00:00Z',
    owner_id: null,
    owner_name: null,
    score: 50,
    temperature: 'warm',
    value: 0,
    tags: [],
    lost_reason: null,
    unread: 0,
    open_tasks: 0,
    ...change,
  }
}
const NO_FILTERS = { courseId: null, search: '' }

describe('matchesSearch', () => {
  const madina = lead(1, {
    full_name: 'Madina Yusupova',
    student_name: 'Kamola',
    course_name: 'IELTS Intensive',
    tags: ['sibling'],
    phone: '+998 90 123 45 67',
  })
  it.each([
    ['blank matches all', '   ', true],
    ['name, any case, trimmed', '  MADINA ', true],
    ['learner', 'kamola', true],
    ['course', 'ielts', true],
    ['tag', 'sibl', true],
    ['three digits in a row of the phone, blanks and plus ignored', '123', true],
    ['digits across the blanks of the phone', '0123', true],
    ['digits written with blanks in the query', '90 12', true],
    ['three digits not in a row', '135', false],
    ['two digits match by words only', '12', false],
    ['nothing like it', 'zafar', false],
  ])('%s', (_name, query, expected) => {
    expect(matchesSearch(madina, query)).toBe(expected)
  })
})

describe('joinCards', () => {
  const lost: Stage = stageFixture(9, 'lost', 'lost', { name: 'Lost', color: 'red' })
  it('shows a lead once where first met, moves a pending one to its target, and drops what fails the filters', () => {
    const open = [lead(1), lead(2, { course_id: 7 }), lead(3, { course_id: 7 })]
    const won = [lead(2, { stage_key: 'won', stage_kind: 'won' })]
    const cards = joinCards([open, won, undefined], new Map([[3, lost]]), { courseId: 7, search: '' }, '2026-12-08T11:53:00Z')
    expect(cards.map((card) => [card.id, card.stage_key, card.stage_kind, card.stage_changed_at])).toEqual([
      [2, 'new', 'open', '2026-12-01T00:00:00Z'],
      [3, 'lost', 'lost', '2026-12-08T11:53:00Z'],
    ])
  })
})

describe('columnCards', () => {
  const cards = [
    lead(1, { score: 40 }),
    lead(2, { score: 90 }),
    lead(3, { stage_key: 'won', stage_kind: 'won', stage_changed_at: '2026-12-02T00:00:00Z' }),
    lead(4, { stage_key: 'won', stage_kind: 'won', stage_changed_at: '2026-12-05T00:00:00Z' }),
  ]
  it.each([
    ['open by score, highest first', { key: 'new', kind: 'open' }, [2, 1]],
    ['won by the latest move first', { key: 'won', kind: 'won' }, [4, 3]],
  ])('%s', (_name, stage, expected) => {
    expect(columnCards(cards, stage).map((card) => card.id)).toEqual(expected)
  })
})

describe('columnCount', () => {
  it.each([
    ['the only lost stage with 45 leads shows 45 of the latest 30', 30, 'lost', 1, 45, NO_FILTERS, { count: 45, shown: 30 }],
    ['a search counts the shown cards', 30, 'lost', 1, 45, { courseId: null, search: 'ali' }, { count: 30, shown: null }],
    ['a course filter counts the shown cards', 12, 'won', 1, 45, { courseId: 3, search: '' }, { count: 12, shown: null }],
    ['two lost stages count their cards', 10, 'lost', 2, 45, NO_FILTERS, { count: 10, shown: null }],
    ['an open stage counts its cards', 8, 'open', 1, 99, NO_FILTERS, { count: 8, shown: null }],
    ['all shown: no tooltip', 12, 'won', 1, 12, NO_FILTERS, { count: 12, shown: null }],
  ])('%s', (_name, cards, kind, sameKind, total, filters, expected) => {
    expect(columnCount(cards, { kind }, sameKind, total, filters)).toEqual(expected)
  })
})

describe('stageTime', () => {
  const now = Date.parse('2026-12-08T12:00:00Z')
  const ago = (seconds: number) => new Date(now - seconds * 1000).toISOString()
  it.each([
    ['30 seconds is 1 min', ago(30), { kind: 'open' }, { unit: 'minutes', n: 1, overLimit: false }],
    ['59 minutes', ago(59 * 60 + 59), { kind: 'open' }, { unit: 'minutes', n: 59, overLimit: false }],
    ['an hour', ago(3600), { kind: 'open' }, { unit: 'hours', n: 1, overLimit: false }],
    ['23 h 59 min', ago(1439 * 60), { kind: 'open' }, { unit: 'hours', n: 23, overLimit: false }],
    ['25 hours over a 24-hour limit', ago(25 * 3600), { kind: 'open', sla_hours: 24 }, { unit: 'days', n: 1, overLimit: true }],
    ['exactly the limit is not over it', ago(24 * 3600), { kind: 'open', sla_hours: 24 }, { unit: 'days', n: 1, overLimit: false }],
    ['a won stage has no limit', ago(25 * 3600), { kind: 'won', sla_hours: 24 }, { unit: 'days', n: 1, overLimit: false }],
    ['a moment in the future counts as 1 min', new Date(now + 60_000).toISOString(), { kind: 'open' }, { unit: 'minutes', n: 1, overLimit: false }],
  ])('%s', (_name, changedAt, stage, expected) => {
    expect(stageTime(changedAt, now, stage)).toEqual(expected)
  })
})

describe('boardFigures', () => {
  it('counts only open cards and weighs each by its stage’s chance, rounded', () => {
    const cards = [
      lead(1, { value: 1_000_000, temperature: 'hot' }),
      lead(2, { value: 333_333, stage_key: 'trial' }),
      lead(3, { value: 9_000_000, stage_key: 'won', stage_kind: 'won', temperature: 'hot' }),
    ]
    const chance: Record<string, number> = { new: 10, trial: 50, won: 100 }
    expect(boardFigures(cards, (key) => chance[key] ?? 0)).toEqual({ open: 2, value: 1_333_333, weighted: 266_667, hot: 1 })
  })
})
