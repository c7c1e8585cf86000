import type { Task } from './tasks'
import type { QueueItem } from './calls'

// The agent's day as `reports.today` answers it.

export interface TodayLead {
  id: number
  full_name: string
  course_name: string | null
  source_name: string | null
  temperature: string
  created_at: string
}

export interface WaitingRow {
  lead_id: number
  lead_name: string
  unread: number
  last: { channel: string; body: string; created_at: string } | null
}

export interface RecentActivity {
  id: number
  lead_id: number
  kind: string
  title: string
  lead_name: string | null
  user_name: string | null
  created_at: string
}

export interface AdviceCard {
  id: string
  tone: string
  title: string
  detail: string
  metric?: string | null
  action?: { label: string; route: string } | null
}

export interface TodayStats {
  calls_today: number
  call_goal: number
  talk_minutes: number
  tasks_due: number
  tasks_overdue: number
  /** Due today or overdue, each follow-up once: the Follow-ups badge's count. */
  tasks_to_do: number
  /** The whole call queue, of which `queue` is the head: the Calls badge's count. */
  queue_size: number
  new_leads: number
  hot_leads: number
  enrolled_month: number
  enrol_goal: number
  unread: number
}

export interface TodayReply {
  stats: Partial<TodayStats>
  queue: QueueItem[]
  tasks: Task[]
  new_leads: TodayLead[]
  waiting: WaitingRow[]
  recent: RecentActivity[]
  tip: AdviceCard | null
}

/** `activities.recent`: the newest entries, of one person and of some kinds when given. */
export interface ActivityFilters {
  user_id?: number
  kinds?: string[]
  limit?: number
}
