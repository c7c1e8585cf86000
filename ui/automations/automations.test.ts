import { describe, expect, it } from 'vitest'
import type { Automation } from '../api/records/automations'
import { draftOf, draftPayload, missingMember, newAction, newDraft, refusedField, triggerPayload, withStep } from './automations'

describe('the automation editor', () => {
  it('starts a new automation switched off, so that saving it without a step is not refused', () => {
    expect(newDraft().enabled).toBe(false)
  })

  it.each([
    ['a new automation’s first step leaves it off', { id: null, steps: 0, enabled: false }, false],
    ['a second step leaves the switch alone', { id: null, steps: 1, enabled: false }, false],
    ['a stored automation’s step leaves the switch alone', { id: 7, steps: 0, enabled: false }, false],
    ['a switched-on automation stays on', { id: 7, steps: 2, enabled: true }, true],
  ] as const)('%s', (_, { id, steps, enabled }, on) => {
    const draft = { ...newDraft(), id, enabled, actions: Array.from({ length: steps }, () => newAction('notify')) }
    const next = withStep(draft, newAction('add_tag'))
    expect(next.enabled).toBe(on)
    expect(next.actions.map((action) => action.type).at(-1)).toBe('add_tag')
    expect(next.actions).toHaveLength(steps + 1)
  })

  it.each([
    ['Give the automation a name.', 'name'],
    ['Choose what starts the automation.', 'trigger'],
    ['The steps of the automation could not be read.', 'actions'],
    ['Step 2: `title` is required.', 'actions'],
    ['That record no longer exists.', null],
  ] as const)('puts the refusal “%s” on %s', (message, field) => {
    expect(refusedField(message)).toBe(field)
  })

  it.each([
    ['a fresh message step', newAction('send_message'), 'template_id'],
    ['a message with a template', { ...newAction('send_message'), template_id: 3 }, null],
    ['a fresh follow-up', newAction('create_task'), 'title'],
    ['a follow-up titled with blanks', { ...newAction('create_task'), title: '   ' }, 'title'],
    ['a titled follow-up', { ...newAction('create_task'), title: 'Call {{name}}' }, null],
    ['a fresh move', newAction('move_stage'), 'stage_key'],
    ['a move into a stage', { ...newAction('move_stage'), stage_key: 'trial' }, null],
    ['a fresh tag', newAction('add_tag'), 'tag'],
    ['a fresh notice', newAction('notify'), 'text'],
    ['an owner step, which needs nothing', newAction('assign_owner'), null],
  ] as const)('finds %s missing %s', (_, action, missing) => {
    expect(missingMember(action)).toBe(missing)
  })

  it.each([
    [
      { type: 'no_reply', hours: 12, stage_key: 'trial' },
      { type: 'no_reply', hours: 12 },
    ],
    [{ type: 'inactive' }, { type: 'inactive', days: 14 }],
    [
      { type: 'trial_reminder', days: 3 },
      { type: 'trial_reminder', hours: 24 },
    ],
    [{ type: 'stage_changed', stage_key: '', hours: 3 }, { type: 'stage_changed' }],
    [
      { type: 'stage_changed', stage_key: 'trial' },
      { type: 'stage_changed', stage_key: 'trial' },
    ],
    [
      { type: 'lead_created', source_key: 'instagram', days: 2 },
      { type: 'lead_created', source_key: 'instagram' },
    ],
    [{ type: 'missed_call', hours: 5 }, { type: 'missed_call' }],
  ] as const)('sends only what trigger %o reads', (trigger, sent) => {
    expect(triggerPayload({ ...trigger })).toEqual(sent)
  })

  it('sends a stored automation back as it came, without the figures the engine keeps', () => {
    const stored: Automation = {
      id: 7,
      name: 'Welcome',
      description: '',
      enabled: false,
      trigger: { type: 'stage_changed', stage_key: 'trial' },
      actions: [{ type: 'wait', seconds: 3 } as never, { type: 'add_tag', tag: 'vip' }],
      runs_count: 12,
      last_run_at: '2026-12-01T00:00:00Z',
      created_at: '2026-11-01T00:00:00Z',
    }
    expect(draftPayload(draftOf(stored))).toEqual({
      id: 7,
      name: 'Welcome',
      description: '',
      enabled: false,
      trigger: { type: 'stage_changed', stage_key: 'trial' },
      actions: [
        { type: 'wait', seconds: 3 },
        { type: 'add_tag', tag: 'vip' },
      ],
    })
  })
})
