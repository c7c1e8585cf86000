import { describe, expect, it } from 'vitest'
import { dayName, splitOpen, viewGroups, type TaskView } from './grouping'
import type { Task } from './types'

const ZONE = 'Asia/Tashkent'
// 16:53 on 8 December on the centre's clock (UTC+5).
const NOW = Date.parse('2026-12-08T11:53:00Z')

function task(id: number, due_at: string, done_at: string | null = null): Task {
  return {
    id,
    lead_id: null,
    assignee_id: 1,
    created_by: 1,
    title: `task ${id}`,
    kind: 'call',
    priority: 'normal',
    due_at,
    done_at,
    note: '',
    created_at: '2026-12-01T00:00:00Z',
    lead_name: null,
    lead_phone: null,
    assignee_name: 'Dilnoza',
  }
}

// Given out of order: the split sorts by due time itself.
const OPEN = [
  task(6, '2026-12-10T05:00:00Z'),
  task(1, '2026-12-07T18:59:59Z'), // 23:59:59 on the 7th
  task(4, '2026-12-08T18:59:59Z'), // 23:59:59 today
  task(2, '2026-12-07T19:00:00Z'), // local midnight: today, already late
  task(5, '2026-12-08T19:00:00Z'), // local midnight: tomorrow
  task(3, '2026-12-08T11:53:30Z'), // half a minute from now
]

const ids = (tasks: Task[]) => tasks.map((entry) => entry.id)

describe('splitOpen', () => {
  it('sorts the open list by due time into late, today and later days on the centre’s clock', () => {
    const split = splitOpen(OPEN, NOW, ZONE)
    expect({ overdue: ids(split.overdue), today: ids(split.today), upcoming: ids(split.upcoming) }).toEqual({
      overdue: [1, 2],
      today: [3, 4],
      upcoming: [5, 6],
    })
  })

  it('moves a follow-up from today to overdue once the clock passes it, keeping the Today count', () => {
    const before = splitOpen(OPEN, NOW, ZONE)
    const after = splitOpen(OPEN, NOW + 30_000 + 1, ZONE)
    expect(ids(after.overdue)).toEqual([1, 2, 3])
    expect(ids(after.today)).toEqual([4])
    expect(after.overdue.length + after.today.length).toBe(before.overdue.length + before.today.length)
  })
})

describe('viewGroups', () => {
  const split = splitOpen(OPEN, NOW, ZONE)
  const done = [
    task(11, '2026-12-01T05:00:00Z', '2026-12-08T19:00:00Z'), // done just after local midnight: the 9th
    task(12, '2026-12-01T05:00:00Z', '2026-12-08T18:59:59Z'), // done just before it: the 8th
    task(13, '2026-12-07T18:59:59Z', null), // no completion time: its due day, the 7th
  ]

  it.each<[TaskView, [string, string | null, boolean, number[]][]]>([
    [
      'today',
      [
        ['overdue', null, true, [1, 2]],
        ['today', null, false, [3, 4]],
      ],
    ],
    [
      'overdue',
      [
        ['2026-12-08', '2026-12-08', true, [2]],
        ['2026-12-07', '2026-12-07', true, [1]],
      ],
    ],
    [
      'upcoming',
      [
        ['2026-12-09', '2026-12-09', false, [5]],
        ['2026-12-10', '2026-12-10', false, [6]],
      ],
    ],
    [
      'done',
      [
        ['2026-12-09', '2026-12-09', false, [11]],
        ['2026-12-08', '2026-12-08', false, [12]],
        ['2026-12-07', '2026-12-07', false, [13]],
      ],
    ],
  ])('%s', (view, expected) => {
    const groups = viewGroups(view, split, done, ZONE)
    expect(groups.map((group) => [group.key, group.day, group.late, ids(group.tasks)])).toEqual(expected)
  })

  it('leaves out the empty groups of the Today view', () => {
    const onlyLater = splitOpen([task(5, '2026-12-08T19:00:00Z')], NOW, ZONE)
    expect(viewGroups('today', onlyLater, [], ZONE)).toEqual([])
    const onlyToday = splitOpen([task(4, '2026-12-08T18:59:59Z')], NOW, ZONE)
    expect(viewGroups('today', onlyToday, [], ZONE).map((group) => group.key)).toEqual(['today'])
  })

  it('keeps the list’s order inside a day', () => {
    const sameDay = [task(21, '2026-12-12T05:00:00Z'), task(22, '2026-12-12T04:00:00Z')]
    const groups = viewGroups('done', splitOpen([], NOW, ZONE), sameDay, ZONE)
    expect(groups.map((group) => ids(group.tasks))).toEqual([[21, 22]])
  })
})

describe('dayName', () => {
  it.each([
    ['2026-12-08', 'today'],
    ['2026-12-07', 'yesterday'],
    ['2026-12-09', 'tomorrow'],
    ['2026-12-10', null],
    ['2026-12-06', null],
  ])('%s is %s', (day, expected) => {
    expect(dayName(day, '2026-12-08')).toBe(expected)
  })

  it('crosses a month end', () => {
    expect(dayName('2027-01-01', '2026-12-31')).toBe('tomorrow')
  })
})
