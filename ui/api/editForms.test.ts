import { describe, expect, it } from 'vitest'
import { automationChanges, draftOf as automationDraft, draftText as automationText } from '../automations/automations'
import { campaignChanges, campaignDraft } from '../campaigns/campaigns'
import { leadChanges, leadFormFrom } from '../leads/components/leadForm'
import { scriptChanges, draftOf as scriptDraft } from '../library/scripts'
import { templateChanges, templateDraft } from '../library/templates'
import { changedPayload, courseForm, coursePayload, personForm, personPayload, sourceForm, sourcePayload } from '../settings/forms'
import { leadFixture, userFixture } from './leadFixture'
import type { Automation } from './records/automations'
import type { Campaign } from './records/campaigns'
import type { Script, Template } from './records/library'

// Every edit form a list opens, saving a record that holds a text longer than
// its list gives (and stored with blanks around it, as a centre may send it):
// an edit of another member sends only that member, so the text is never
// written back, cut or trimmed.
const LONG = `  ${'Wants the evening group and asks about the price of the second term. '.repeat(40)}  `

const template: Template = {
  id: 3,
  name: 'Price list',
  channel: 'email',
  category: 'price',
  subject: 'Prices',
  body: LONG,
  language: 'en',
  usage_count: 0,
}
const script: Script = {
  ...{ id: 4, name: 'First call', purpose: 'first_call', description: '', language: 'en', active: true, usage_count: 0, success_rate: 0 },
  steps: [{ id: 's1', title: 'Greet', say: LONG, tip: null, kind: 'say', expects: null, client_says: null }],
  objections: [],
}
const automation = {
  id: 5,
  name: 'Welcome',
  description: LONG,
  enabled: false,
  trigger: { type: 'lead_created' },
  actions: [],
  runs_count: 0,
  last_run_at: null,
  created_at: '',
} as Automation
const campaign: Campaign = {
  ...{ id: 6, name: 'Spring', channel: 'sms', subject: null, body: LONG, template_id: null, segment: {}, status: 'scheduled' },
  ...{ scheduled_at: '2027-01-10T05:00:00Z', sent_at: null, created_by: null, created_by_name: null, created_at: '' },
  stats: { recipients: 0, sent: 0, delivered: 0, read: 0, replied: 0, failed: 0 },
}

const CASES: { form: string; sent: () => object; expected: object }[] = [
  {
    form: 'lead',
    sent: () => {
      const lead = leadFixture(1, { full_name: 'Madina', phone: '+998901234567', note: LONG })
      return leadChanges(lead, { ...leadFormFrom(lead), school: 'No. 12' })
    },
    expected: { school: 'No. 12' },
  },
  {
    form: 'template',
    sent: () => templateChanges(templateDraft(template, 'email'), { ...templateDraft(template, 'email'), name: 'Prices' }),
    expected: { id: 3, name: 'Prices' },
  },
  {
    form: 'script',
    sent: () => scriptChanges(scriptDraft(script), { ...scriptDraft(script), name: 'First call, again' }),
    expected: { id: 4, name: 'First call, again' },
  },
  {
    form: 'automation',
    sent: () => automationChanges(automationText(automationDraft(automation)), { ...automationDraft(automation), name: 'Hello' }),
    expected: { id: 5, name: 'Hello' },
  },
  {
    form: 'campaign',
    sent: () => campaignChanges(campaignDraft(campaign), 'scheduled', { ...campaignDraft(campaign), name: 'Spring, again' }, 'scheduled'),
    expected: { id: 6, name: 'Spring, again' },
  },
  {
    form: 'campaign moved to draft',
    sent: () => campaignChanges(campaignDraft(campaign), 'scheduled', campaignDraft(campaign), 'draft'),
    expected: { id: 6, status: 'draft', scheduled_at: null },
  },
  {
    form: 'source',
    sent: () => {
      const loaded = sourceForm({ id: 7, name: LONG, kind: 'offline', monthly_cost: 0, active: false })
      return changedPayload(sourcePayload(loaded), sourcePayload({ ...loaded, monthly_cost: 500 }))
    },
    expected: { id: 7, monthly_cost: 500 },
  },
  {
    form: 'course',
    sent: () => {
      const loaded = courseForm({ id: 8, name: LONG, category: 'English', price: 1, duration_months: 6, active: false })
      return changedPayload(coursePayload(loaded), coursePayload({ ...loaded, price: 900_000 }))
    },
    expected: { id: 8, price: 900_000 },
  },
  {
    form: 'person',
    sent: () => {
      const loaded = personForm('Manager', userFixture(9, { full_name: LONG, username: 'Gone', active: false }))
      return changedPayload(personPayload(loaded), personPayload({ ...loaded, daily_call_goal: 12 }))
    },
    expected: { id: 9, daily_call_goal: 12 },
  },
]

describe('an edit form’s save', () => {
  it.each(CASES)('of a $form sends only the member changed', ({ sent, expected }) => {
    expect(sent()).toEqual(expected)
  })
})
