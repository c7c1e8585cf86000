import type { CutMarked } from '../cut'

// Automations as the engine keeps them, and the runs they leave.

export type TriggerType = 'lead_created' | 'stage_changed' | 'missed_call' | 'no_reply' | 'inactive' | 'task_overdue' | 'trial_reminder'

export interface AutomationTrigger {
  type: TriggerType
  source_key?: string
  stage_key?: string
  hours?: number
  days?: number
}

export type ActionType = 'send_message' | 'create_task' | 'assign_owner' | 'move_stage' | 'add_tag' | 'notify'

// A stored step may name a type this desk does not know; it is kept as it is.
export interface AutomationAction {
  type: string
  channel?: string
  template_id?: number
  delay_minutes?: number
  title?: string
  kind?: string
  due_in_hours?: number
  strategy?: string
  stage_key?: string
  tag?: string
  text?: string
}

/** An automation; one stored longer than the engine reads names in `cut` the members it shows in part. */
export interface Automation extends CutMarked {
  id: number
  name: string
  description: string
  enabled: boolean
  trigger: AutomationTrigger
  actions: AutomationAction[]
  runs_count: number
  last_run_at: string | null
  created_at: string
}

export type RunStepStatus = 'done' | 'scheduled' | 'failed' | 'skipped'
export type RunStatus = 'running' | 'done' | 'failed' | 'skipped'

export interface RunStep {
  label: string
  status: RunStepStatus
  at: string | null
}

export interface AutomationRun {
  id: number
  automation_id: number
  automation_name: string
  lead_id: number
  lead_name: string
  status: RunStatus
  steps: RunStep[]
  started_at: string
}

/** `automations.save`: a new automation without `id`, else the changes to that one. */
export interface AutomationFields {
  id?: number
  name?: string
  description?: string
  enabled?: boolean
  trigger?: AutomationTrigger
  actions?: AutomationAction[]
}

/** `automations.runs`: the newest first; an absent member filters nothing. */
export interface RunFilters {
  /** null: the runs of every automation. */
  automation_id?: number | null
  lead_id?: number
  limit?: number
  /** Only the runs listed after this one: the next page. */
  before?: number
}
