import type { Component } from 'vue'
import {
  IcAi,
  IcBell,
  IcBolt,
  IcCalendarMark,
  IcCall,
  IcChat,
  IcCheck,
  IcClock,
  IcClose,
  IcDanger,
  IcDevices,
  IcFire,
  IcFlag,
  IcHistory,
  IcLead,
  IcLetter,
  IcNotes,
  IcRefresh,
  IcRoute,
  IcStudentHand,
  IcTask,
  IcUserCheck,
  IcWallet,
} from '@kit/icons'

// How the engine's short keys (channels, outcomes, activity and task kinds,
// temperatures) are shown everywhere: a label key, an icon and a tone.

export type Tone = 'primary' | 'success' | 'warning' | 'danger' | 'neutral'

export interface KeyMeta {
  label: string
  icon: Component
  tone: Tone
}

export const channelMeta = {
  app: { label: 'crm.common.channel.app', icon: IcDevices, tone: 'primary' },
  sms: { label: 'crm.common.channel.sms', icon: IcChat, tone: 'success' },
  email: { label: 'crm.common.channel.email', icon: IcLetter, tone: 'warning' },
  call: { label: 'crm.common.channel.call', icon: IcCall, tone: 'neutral' },
} as const satisfies Record<string, KeyMeta>

export type Channel = keyof typeof channelMeta
export type MessageChannel = Exclude<Channel, 'call'>

export const messageChannels: readonly MessageChannel[] = ['app', 'sms', 'email']

/** SMS tells the desk when a message arrives, never when it is read: its "read" figure is no figure. */
export function channelReportsReads(channel: string): boolean {
  return channel !== 'sms'
}

export const outcomeOrder = ['interested', 'trial_booked', 'enrolled', 'callback', 'no_answer', 'busy', 'not_interested', 'wrong_number'] as const

export type Outcome = (typeof outcomeOrder)[number]

export const outcomeMeta: Record<Outcome, KeyMeta> = {
  interested: { label: 'crm.common.outcome.interested', icon: IcCheck, tone: 'success' },
  trial_booked: { label: 'crm.common.outcome.trial_booked', icon: IcCalendarMark, tone: 'success' },
  enrolled: { label: 'crm.common.outcome.enrolled', icon: IcUserCheck, tone: 'success' },
  callback: { label: 'crm.common.outcome.callback', icon: IcClock, tone: 'warning' },
  no_answer: { label: 'crm.common.outcome.no_answer', icon: IcRefresh, tone: 'neutral' },
  busy: { label: 'crm.common.outcome.busy', icon: IcBell, tone: 'neutral' },
  not_interested: { label: 'crm.common.outcome.not_interested', icon: IcClose, tone: 'danger' },
  wrong_number: { label: 'crm.common.outcome.wrong_number', icon: IcDanger, tone: 'danger' },
}

export const answeredOutcomes: readonly Outcome[] = ['interested', 'trial_booked', 'enrolled', 'callback', 'not_interested']

export const activityMeta: Record<string, Omit<KeyMeta, 'label'>> = {
  created: { icon: IcLead, tone: 'primary' },
  call: { icon: IcCall, tone: 'neutral' },
  sms: { icon: IcChat, tone: 'success' },
  email: { icon: IcLetter, tone: 'warning' },
  app: { icon: IcDevices, tone: 'primary' },
  note: { icon: IcNotes, tone: 'neutral' },
  stage: { icon: IcRoute, tone: 'primary' },
  owner: { icon: IcUserCheck, tone: 'neutral' },
  task: { icon: IcTask, tone: 'neutral' },
  visit: { icon: IcStudentHand, tone: 'success' },
  automation: { icon: IcBolt, tone: 'warning' },
  ai: { icon: IcAi, tone: 'primary' },
  system: { icon: IcHistory, tone: 'neutral' },
}

export const taskKinds = ['call', 'follow_up', 'trial', 'meeting', 'payment', 'other'] as const

export type TaskKind = (typeof taskKinds)[number]

export const taskKindMeta: Record<TaskKind, KeyMeta> = {
  call: { label: 'crm.common.task.call', icon: IcCall, tone: 'primary' },
  follow_up: { label: 'crm.common.task.follow_up', icon: IcRefresh, tone: 'neutral' },
  trial: { label: 'crm.common.task.trial', icon: IcCalendarMark, tone: 'success' },
  meeting: { label: 'crm.common.task.meeting', icon: IcStudentHand, tone: 'neutral' },
  payment: { label: 'crm.common.task.payment', icon: IcWallet, tone: 'warning' },
  other: { label: 'crm.common.task.other', icon: IcFlag, tone: 'neutral' },
}

export type Temperature = 'hot' | 'warm' | 'cold'

export const temperatureMeta: Record<Temperature, KeyMeta> = {
  hot: { label: 'crm.common.temperature.hot', icon: IcFire, tone: 'danger' },
  warm: { label: 'crm.common.temperature.warm', icon: IcFire, tone: 'warning' },
  cold: { label: 'crm.common.temperature.cold', icon: IcFire, tone: 'neutral' },
}

export function gradeTone(grade: string | null | undefined): Tone {
  switch (grade) {
    case 'A+':
    case 'A':
      return 'success'
    case 'B':
      return 'primary'
    case 'C':
      return 'warning'
    case 'D':
    case 'F':
      return 'danger'
    default:
      return 'neutral'
  }
}

/**
 * The text keys that say who wrote a call's review: LumoAI on this computer or
 * at the centre, and whether the marks came from the call's recording.
 */
export function reviewSourceKeys(review: { source?: string; graded_from?: string } | null | undefined): string[] {
  const keys = [review?.source === 'centre' ? 'crm.calls.review.sourceCentre' : 'crm.calls.review.sourceLocal']
  if (review?.graded_from === 'recording') keys.push('crm.calls.review.sourceRecording')
  return keys
}

export function scoreTone(score: number | null | undefined): Tone {
  const value = score ?? 0
  if (value >= 75) return 'success'
  if (value >= 50) return 'warning'
  return 'danger'
}

export function toneText(tone: Tone | 'info'): string {
  return tone === 'neutral' ? 'var(--c-subtle)' : `var(--c-${tone})`
}

export function toneSoft(tone: Tone | 'info'): string {
  if (tone === 'neutral') return 'var(--c-surface-2)'
  if (tone === 'primary') return 'var(--c-accent-soft)'
  return `var(--c-${tone}-soft)`
}
