import { describe, expect, it } from 'vitest'
import { stageFixture } from '../../api/leadFixture'
import type { Lead, Stage } from '../../api/types'
import { changedNote, contactBlock, groupByDay, stagePick, stepperModel, subtitleOf, tagsWith, timeInStage, type ContactAction } from './leadPanel'
import { checkLeadForm, leadPayload, blankLeadForm } from './leadForm'

const reachable: Pick<Lead, 'phone' | 'email' | 'app_installed' | 'consent_sms' | 'consent_email' | 'do_not_contact'> = {
  phone: '+998901234567',
  email: 'family@example.com',
  app_installed: true,
  consent_sms: true,
  consent_email: true,
  do_not_contact: false,
}

describe('contactBlock', () => {
  const dnc = 'crm.lead.blocked.doNotContact'
  const noPhone = 'crm.lead.blocked.noPhone'
  it.each<[string, Partial<typeof reachable>, Record<ContactAction, string | null>]>([
    ['a reachable family', {}, { call: null, app: null, sms: null, email: null }],
    ['do not contact shuts every button whatever else holds', { do_not_contact: true }, { call: dnc, app: dnc, sms: dnc, email: dnc }],
    ['no phone: no call and no SMS, even with consent', { phone: '' }, { call: noPhone, app: null, sms: noPhone, email: null }],
    ['blank phone counts as none', { phone: '   ' }, { call: noPhone, app: null, sms: noPhone, email: null }],
    [
      'a phone without SMS consent can be called but not texted',
      { consent_sms: false },
      { call: null, app: null, sms: 'crm.lead.blocked.noSmsConsent', email: null },
    ],
    ['no app installed', { app_installed: false }, { call: null, app: 'crm.lead.blocked.noApp', sms: null, email: null }],
    [
      'no address wins over no consent',
      { email: null, consent_email: false },
      { call: null, app: null, sms: null, email: 'crm.lead.blocked.noEmail' },
    ],
    ['an address without consent', { consent_email: false }, { call: null, app: null, sms: null, email: 'crm.lead.blocked.noEmailConsent' }],
  ])('%s', (_name, change, expected) => {
    const lead = { ...reachable, ...change }
    const got = Object.fromEntries((['call', 'app', 'sms', 'email'] as const).map((action) => [action, contactBlock(lead, action)]))
    expect(got).toEqual(expected)
  })
})

const stage = (id: number, key: string, kind: string): Stage => stageFixture(id, key, kind)
const pipeline = [
  stage(1, 'new', 'open'),
  stage(2, 'contacted', 'open'),
  stage(3, 'trial', 'open'),
  stage(4, 'enrolled', 'won'),
  stage(5, 'lost', 'lost'),
]

describe('stepperModel', () => {
  it.each([
    ['first open stage', 'new', ['current', 'ahead', 'ahead'], [false, false]],
    ['a middle stage', 'contacted', ['passed', 'current', 'ahead'], [false, false]],
    ['won: every step passed, its end pressed', 'enrolled', ['passed', 'passed', 'passed'], [true, false]],
    ['lost: no step passed, its end pressed', 'lost', ['ahead', 'ahead', 'ahead'], [false, true]],
  ])('%s', (_name, current, states, pressed) => {
    const model = stepperModel(pipeline, current)
    expect(model.steps.map((step) => step.state)).toEqual(states)
    expect(model.ends.map((end) => end.stage.key)).toEqual(['enrolled', 'lost'])
    expect(model.ends.map((end) => end.pressed)).toEqual(pressed)
  })
})

describe('stagePick', () => {
  it.each([
    ['the lead’s own stage does nothing', 'contacted', 'open', false, 'ignore'],
    ['nothing while a move is under way', 'trial', 'open', true, 'ignore'],
    ['an open stage moves at once', 'trial', 'open', false, 'move'],
    ['a lost stage asks its reason', 'lost', 'lost', false, 'askLost'],
    ['a won stage asks to confirm', 'enrolled', 'won', false, 'askWon'],
  ] as const)('%s', (_name, key, kind, busy, expected) => {
    expect(stagePick({ key, kind }, 'contacted', busy)).toBe(expected)
  })
})

describe('timeInStage', () => {
  const now = Date.parse('2026-12-10T12:00:00Z')
  const open = { kind: 'open', sla_hours: 24 }
  it.each([
    ['under an hour counts minutes', '2026-12-10T11:50:00Z', open, 'crm.lead.stage.minutes', 10],
    ['seconds count as one minute', '2026-12-10T11:59:30Z', open, 'crm.lead.stage.minutes', 1],
    ['an hour is an hour', '2026-12-10T11:00:00Z', open, 'crm.lead.stage.hours', 1],
    ['hours are rounded', '2026-12-10T06:25:00Z', open, 'crm.lead.stage.hours', 6],
    ['whole days after a day', '2026-12-07T10:00:00Z', { kind: 'open' }, 'crm.lead.stage.days', 3],
    ['late once the stage’s hours are exceeded', '2026-12-08T11:00:00Z', open, 'crm.lead.stage.daysLate', 2],
    ['a closed stage is never late', '2026-12-01T11:00:00Z', { kind: 'won', sla_hours: 24 }, 'crm.lead.stage.days', 9],
    ['a future stamp counts as now', '2026-12-11T11:00:00Z', open, 'crm.lead.stage.minutes', 1],
  ])('%s', (_name, changedAt, stageOf, key, n) => {
    expect(timeInStage(changedAt, stageOf, now)).toMatchObject({ key, n })
  })
})

describe('tag and note edits', () => {
  it.each([
    ['blanks and capitals of a tag already there send nothing', ['vip'], '  VIP ', null],
    ['a new tag goes last, lower-cased', ['vip'], 'New', ['vip', 'new']],
    ['an empty tag sends nothing', ['vip'], '   ', null],
  ])('%s', (_name, tags, typed, expected) => {
    expect(tagsWith(tags, typed)).toEqual(expected)
  })

  it.each([
    ['unchanged note', 'Call after six', ' Call after six ', null],
    ['a changed note is trimmed', '  Call at five ', 'Call after six', 'Call at five'],
    ['clearing a note', '', 'Old', ''],
    ['no note and nothing typed', '  ', null, null],
  ])('%s', (_name, typed, saved, expected) => {
    expect(changedNote(typed, saved)).toBe(expected)
  })
})

describe('subtitleOf', () => {
  it.each([
    ['parent with learner and age', { contact_kind: 'parent', student_name: 'Ali', student_age: 9 }, 'crm.lead.subtitle.forAge'],
    ['parent with learner', { contact_kind: 'parent', student_name: 'Ali', student_age: null }, 'crm.lead.subtitle.for'],
    ['parent alone', { contact_kind: 'parent', student_name: null, student_age: 9 }, 'crm.lead.subtitle.parent'],
    ['student with age', { contact_kind: 'student', student_name: 'Ali', student_age: 17 }, 'crm.lead.subtitle.studentAge'],
    ['student', { contact_kind: 'student', student_name: null, student_age: null }, 'crm.lead.subtitle.student'],
  ])('%s', (_name, lead, key) => {
    expect(subtitleOf(lead).key).toBe(key)
  })
})

describe('groupByDay', () => {
  it('puts the newest day first and keeps entries newest first within it', () => {
    const day = (instant: string) => instant.slice(0, 10)
    const groups = groupByDay(
      [
        { id: 1, created_at: '2026-12-09T08:00:00Z' },
        { id: 3, created_at: '2026-12-10T09:00:00Z' },
        { id: 2, created_at: '2026-12-10T09:00:00Z' },
      ],
      day,
    )
    expect(groups.map((group) => [group.day, group.items.map((item) => item.id)])).toEqual([
      ['2026-12-10', [3, 2]],
      ['2026-12-09', [1]],
    ])
  })
})

describe('lead form', () => {
  it.each([
    ['a complete form', 'Madina', '+998901234567', {}],
    ['a blank name', '  ', '+998901234567', { full_name: 'crm.lead.form.error.name' }],
    ['no phone', 'Madina', '', { phone: 'crm.lead.form.error.phone' }],
    ['eight digits after +998', 'Madina', '+99890123456', { phone: 'crm.lead.form.error.phoneShort' }],
    ['ten digits after +998', 'Madina', '+9989012345678', { phone: 'crm.lead.form.error.phoneShort' }],
  ])('%s', (_name, full_name, phone, errors) => {
    expect(checkLeadForm({ full_name, phone })).toEqual(errors)
  })

  it('trims the texts, sends blank optional ones as null and a student no learner', () => {
    const form = {
      ...blankLeadForm({ phone: '+998901234567', owner_id: 4 }),
      full_name: '  Madina  ',
      email: '  ',
      school: ' No. 12 ',
      student_name: 'Ali',
      note: '  evenings ',
    }
    expect(leadPayload(form, true)).toMatchObject({
      full_name: 'Madina',
      email: null,
      school: 'No. 12',
      district: null,
      student_name: 'Ali',
      note: 'evenings',
      owner_id: 4,
    })
    const student = leadPayload({ ...form, contact_kind: 'student' }, false)
    expect(student.student_name).toBeNull()
    expect('owner_id' in student).toBe(false)
  })
})
