import type { MaybeCut } from '../edits'

// A follow-up as the engine's task operations answer it; the lists may give
// its title and note cut (`cut` names them), `tasks.get` gives it whole.
export interface Task extends MaybeCut {
  id: number
  lead_id: number | null
  assignee_id: number
  created_by: number | null
  title: string
  kind: string
  priority: string
  due_at: string
  done_at: string | null
  note: string
  created_at: string
  lead_name: string | null
  lead_phone: string | null
  assignee_name: string
}

/** `tasks.list`: the open, done or all follow-ups, of one assignee when given. */
export interface TaskFilters {
  scope?: 'open' | 'done' | 'all' | 'today' | 'overdue' | 'upcoming'
  assignee_id?: number | null
  lead_id?: number
}

/** What `tasks.update` may change. */
export interface TaskPatch {
  title?: string
  kind?: string
  priority?: string
  due_at?: string | null
  note?: string
  assignee_id?: number | null
  lead_id?: number | null
}

/** `tasks.create`: a follow-up needs a title and a time. */
export interface NewTask extends TaskPatch {
  title: string
}
