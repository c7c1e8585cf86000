import { addDays, dayOfInstant, todayIn } from '@kit'
import type { Task } from './types'

// How the follow-ups page sorts the open list into its views and cuts a view
// into day groups, on the centre's clock.

export const taskViews = ['today', 'overdue', 'upcoming', 'done'] as const

export type TaskView = (typeof taskViews)[number]

export interface OpenSplit {
  overdue: Task[]
  today: Task[]
  upcoming: Task[]
}

export interface TaskGroup {
  /** A calendar day, or the name of a fixed group ("overdue", "today"). */
  key: string
  /** The calendar day of a day group; null for the Today view's fixed "Overdue" and "Today" groups. */
  day: string | null
  late: boolean
  tasks: Task[]
}

export type DayName = 'today' | 'yesterday' | 'tomorrow'

function isLate(task: Task, nowMs: number): boolean {
  if (task.done_at) return false
  const due = Date.parse(task.due_at)
  return !Number.isNaN(due) && due < nowMs
}

/** The open follow-ups by due time: late ones, the rest of today, and later days. */
export function splitOpen(tasks: readonly Task[], nowMs: number, zone: string): OpenSplit {
  const today = todayIn(zone, nowMs)
  const split: OpenSplit = { overdue: [], today: [], upcoming: [] }
  const sorted = [...tasks].sort((a, b) => (a.due_at < b.due_at ? -1 : a.due_at > b.due_at ? 1 : 0))
  for (const task of sorted) {
    if (isLate(task, nowMs)) split.overdue.push(task)
    else if (dayOfInstant(task.due_at, zone) <= today) split.today.push(task)
    else split.upcoming.push(task)
  }
  return split
}

/** Groups by the day `dayOf` names, days in the given order, each group keeping the list's order. */
export function groupByDay(tasks: readonly Task[], dayOf: (task: Task) => string, order: 'earliest' | 'latest', late: boolean): TaskGroup[] {
  const byDay = new Map<string, TaskGroup>()
  for (const task of tasks) {
    const day = dayOf(task)
    let group = byDay.get(day)
    if (!group) {
      group = { key: day, day, late, tasks: [] }
      byDay.set(day, group)
    }
    group.tasks.push(task)
  }
  const groups = [...byDay.values()].sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0))
  return order === 'latest' ? groups.reverse() : groups
}

/** The groups a view shows; empty groups are left out. */
export function viewGroups(view: TaskView, split: OpenSplit, done: readonly Task[], zone: string): TaskGroup[] {
  const dueDay = (task: Task) => dayOfInstant(task.due_at, zone)
  switch (view) {
    case 'today':
      return [
        { key: 'overdue', day: null, late: true, tasks: split.overdue },
        { key: 'today', day: null, late: false, tasks: split.today },
      ].filter((group) => group.tasks.length > 0)
    case 'overdue':
      return groupByDay(split.overdue, dueDay, 'latest', true)
    case 'upcoming':
      return groupByDay(split.upcoming, dueDay, 'earliest', false)
    case 'done':
      return groupByDay(done, (task) => dayOfInstant(task.done_at ?? task.due_at, zone), 'latest', false)
  }
}

/** "today", "yesterday" or "tomorrow" for those days, else null (shown as the date). */
export function dayName(day: string, today: string): DayName | null {
  if (day === today) return 'today'
  if (day === addDays(today, -1)) return 'yesterday'
  if (day === addDays(today, 1)) return 'tomorrow'
  return null
}
