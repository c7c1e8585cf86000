// What the team and catalog operations are given to save. A record without
// `id` is new; with one, the members sent are the changes.

/** `users.save`; `password` only for someone new or a new password. */
export interface UserFields {
  id?: number
  username?: string
  full_name?: string
  role?: 'agent' | 'admin'
  title?: string
  phone?: string
  email?: string
  active?: boolean
  password?: string
  daily_call_goal?: number
  monthly_enrol_goal?: number
}

/** `catalog.save_stage`; a stage's key and place are the engine's to choose. */
export interface StageFields {
  id?: number
  name?: string
  kind?: 'open' | 'won' | 'lost'
  color?: string
  probability?: number
  sla_hours?: number | null
}

/** `catalog.save_source` */
export interface SourceFields {
  id?: number
  name?: string
  kind?: string
  monthly_cost?: number
  active?: boolean
}

/** `catalog.save_course` */
export interface CourseFields {
  id?: number
  name?: string
  category?: string
  price?: number
  duration_months?: number
  level?: string | null
  active?: boolean
}
