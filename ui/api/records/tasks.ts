// A follow-up as the engine's task operations answer it.
export interface Task {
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
