import type { Tone } from '@kit'
import { savedChanges } from '../api/edits'
import type {
  ActionType,
  Automation,
  AutomationAction,
  AutomationFields,
  AutomationTrigger,
  RunStatus,
  RunStepStatus,
  TriggerType,
} from '../api/records/automations'

// The automation editor's working copy, what it sends to the engine, and the
// few rules the pages share.

export const TRIGGER_TYPES: readonly TriggerType[] = [
  'lead_created',
  'stage_changed',
  'missed_call',
  'no_reply',
  'inactive',
  'task_overdue',
  'trial_reminder',
]

export const ACTION_TYPES: readonly ActionType[] = ['send_message', 'create_task', 'assign_owner', 'move_stage', 'add_tag', 'notify']

/** The clock's triggers wait for hours or days; the limits are those the editor offers. */
export const TRIGGER_WAIT: Partial<Record<TriggerType, { member: 'hours' | 'days'; fallback: number; max: number }>> = {
  no_reply: { member: 'hours', fallback: 72, max: 720 },
  inactive: { member: 'days', fallback: 14, max: 365 },
  task_overdue: { member: 'hours', fallback: 1, max: 720 },
  trial_reminder: { member: 'hours', fallback: 24, max: 720 },
}

export const MAX_DELAY_MINUTES = 525_600
export const MAX_DUE_HOURS = 720

export interface AutomationDraft {
  id: number | null
  name: string
  description: string
  enabled: boolean
  trigger: AutomationTrigger
  actions: AutomationAction[]
}

// A new automation starts switched off and stays off until the person turns it
// on: one switched on runs on every lead its trigger meets.
export function newDraft(): AutomationDraft {
  return { id: null, name: '', description: '', enabled: false, trigger: { type: 'lead_created' }, actions: [] }
}

/** The draft with the action added last; the switch stays as the person left it. */
export function withStep(draft: AutomationDraft, action: AutomationAction): AutomationDraft {
  return { ...draft, actions: [...draft.actions, action] }
}

export type RequiredStepMember = 'template_id' | 'title' | 'stage_key' | 'tag' | 'text'

/** The member each kind of step cannot do without; the engine refuses a step saved without it. */
export const REQUIRED_STEP_MEMBER: Partial<Record<ActionType, RequiredStepMember>> = {
  send_message: 'template_id',
  create_task: 'title',
  move_stage: 'stage_key',
  add_tag: 'tag',
  notify: 'text',
}

/** The step's required member when it is empty (blanks only, or no template chosen). */
export function missingMember(action: AutomationAction): RequiredStepMember | null {
  const member = REQUIRED_STEP_MEMBER[action.type as ActionType]
  if (!member) return null
  const value: unknown = action[member]
  if (typeof value === 'string') return value.trim() === '' ? member : null
  return typeof value === 'number' && Number.isInteger(value) && value > 0 ? null : member
}

export function draftOf(automation: Automation): AutomationDraft {
  const copy = JSON.parse(JSON.stringify(automation)) as Automation
  return {
    id: copy.id,
    name: copy.name,
    description: copy.description,
    enabled: copy.enabled,
    trigger: copy.trigger && typeof copy.trigger === 'object' ? copy.trigger : { type: 'lead_created' },
    actions: Array.isArray(copy.actions) ? copy.actions : [],
  }
}

/** A fresh action of the type, with the values a person would pick first. */
export function newAction(type: ActionType): AutomationAction {
  switch (type) {
    case 'send_message':
      return { type, channel: 'sms', delay_minutes: 0 }
    case 'create_task':
      return { type, title: '', kind: 'call', due_in_hours: 0 }
    case 'assign_owner':
      return { type, strategy: 'round_robin' }
    case 'move_stage':
      return { type, stage_key: '' }
    case 'add_tag':
      return { type, tag: '' }
    case 'notify':
      return { type, text: '' }
  }
}

/** Only the members the trigger type reads travel with it. */
export function triggerPayload(trigger: AutomationTrigger): AutomationTrigger {
  const wait = TRIGGER_WAIT[trigger.type]
  if (wait) return { type: trigger.type, [wait.member]: trigger[wait.member] ?? wait.fallback }
  if (trigger.type === 'stage_changed') return trigger.stage_key ? { type: trigger.type, stage_key: trigger.stage_key } : { type: trigger.type }
  if (trigger.type === 'lead_created') return trigger.source_key ? { type: trigger.type, source_key: trigger.source_key } : { type: trigger.type }
  return { type: trigger.type }
}

export function draftPayload(draft: AutomationDraft): AutomationFields {
  return {
    ...(draft.id !== null ? { id: draft.id } : {}),
    name: draft.name,
    description: draft.description,
    enabled: draft.enabled,
    trigger: triggerPayload(draft.trigger),
    actions: draft.actions,
  }
}

/** What a save sends: a new automation whole, a stored one as what differs from it as it was `saved` (its draftText). */
export function automationChanges(savedText: string, draft: AutomationDraft): AutomationFields {
  return savedChanges(JSON.parse(savedText) as AutomationFields, draftPayload(draft))
}

export function draftText(draft: AutomationDraft): string {
  return JSON.stringify(draftPayload(draft))
}

export type DraftField = 'name' | 'trigger' | 'actions'

/** The editor field an engine refusal belongs to, so the message shows beside it. */
export function refusedField(message: string): DraftField | null {
  if (message === 'Give the automation a name.') return 'name'
  if (message === 'Choose what starts the automation.') return 'trigger'
  if (message === 'The steps of the automation could not be read.') return 'actions'
  if (/^Step \d+: `\w+` is required\.$/.test(message)) return 'actions'
  return null
}

export const runStatusTone: Record<RunStatus, Tone> = {
  running: 'info',
  done: 'success',
  failed: 'danger',
  skipped: 'neutral',
}

export const stepStatusTone: Record<RunStepStatus, Tone> = {
  scheduled: 'info',
  done: 'success',
  failed: 'danger',
  skipped: 'neutral',
}
