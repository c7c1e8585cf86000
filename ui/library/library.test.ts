import { beforeEach, describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { kitTestSetup } from '@kit/testing/setup'
import { loadLanguage, registerCatalogueLoader } from '@kit/i18n/i18n'
import en from '../texts/library/en'
import SmsCounter from './components/SmsCounter.vue'
import { fill, insertAt, sampleFamily, split } from './placeholders'
import { newScriptDraft, scriptPayload, scriptProblem, selectionAfterRemove, successTone, type ScriptDraft } from './scripts'
import { smsSize } from './sms'
import { stepKindLook, stepKinds } from './stepKinds'
import { duplicateDraft, shownTemplates, templatePayload, type Template } from './templates'

beforeEach(async () => {
  await kitTestSetup()
  registerCatalogueLoader(() => Promise.resolve(en))
  await loadLanguage('en')
})

const repeat = (char: string, n: number) => char.repeat(n)

describe('smsSize', () => {
  it.each([
    ['empty text', '', { characters: 0, unicode: false, parts: 0, perPart: 160 }],
    ['one GSM character', 'a', { characters: 1, unicode: false, parts: 1, perPart: 160 }],
    ['160 GSM characters fit one message', repeat('a', 160), { characters: 160, unicode: false, parts: 1, perPart: 160 }],
    ['161 GSM characters take two parts', repeat('a', 161), { characters: 161, unicode: false, parts: 2, perPart: 153 }],
    ['306 GSM characters still two parts', repeat('a', 306), { characters: 306, unicode: false, parts: 2, perPart: 153 }],
    ['307 GSM characters take three parts', repeat('a', 307), { characters: 307, unicode: false, parts: 3, perPart: 153 }],
    ['GSM letters with accents stay 7-bit', 'Ça été déjà Ünd ñ ß £ ¥ ¿¡ §', { characters: 28, unicode: false, parts: 1, perPart: 160 }],
    ['line feed, carriage return and form feed belong', 'a\nb\rc\f', { characters: 6, unicode: false, parts: 1, perPart: 160 }],
    ['an extension character takes two places', `${repeat('a', 159)}€`, { characters: 160, unicode: false, parts: 2, perPart: 153 }],
    ['80 braces fill one message exactly', repeat('{', 80), { characters: 80, unicode: false, parts: 1, perPart: 160 }],
    ['every extension character counts two', '^{}\\[~]|€\f', { characters: 10, unicode: false, parts: 1, perPart: 160 }],
    ['the escape character is not in the alphabet', 'a\u001bb', { characters: 3, unicode: true, parts: 1, perPart: 70 }],
    ['one Cyrillic letter makes the text unicode', `Я${repeat('a', 69)}`, { characters: 70, unicode: true, parts: 1, perPart: 70 }],
    ['71 unicode characters take two parts', `Я${repeat('a', 70)}`, { characters: 71, unicode: true, parts: 2, perPart: 67 }],
    ['134 unicode characters still two parts', `Я${repeat('a', 133)}`, { characters: 134, unicode: true, parts: 2, perPart: 67 }],
    ['135 unicode characters take three parts', `Я${repeat('a', 134)}`, { characters: 135, unicode: true, parts: 3, perPart: 67 }],
    ['an emoji counts as two UTF-16 units', '👋', { characters: 2, unicode: true, parts: 1, perPart: 70 }],
    ['Uzbek o‘ with its turned comma is unicode', 'o‘qish', { characters: 6, unicode: true, parts: 1, perPart: 70 }],
  ])('%s', (_name, text, expected) => {
    expect(smsSize(text)).toEqual(expected)
  })
})

describe('SmsCounter', () => {
  it.each([
    ['Hello Redura', '12 characters · sent as 1 SMS', 'ok'],
    [repeat('a', 161), '161 characters · sent as 2 SMS', 'ok'],
    [repeat('a', 307), '307 characters · sent as 3 SMS', 'long'],
    [`Я${repeat('a', 70)}`, '71 characters · sent as 2 SMS · letters outside the basic alphabet, 67 per SMS', 'ok'],
    [`Я${repeat('a', 69)}`, '70 characters · sent as 1 SMS · letters outside the basic alphabet, 70 per SMS', 'ok'],
  ])('reads %#', (text, line, state) => {
    const wrapper = mount(SmsCounter, { props: { text } })
    expect(wrapper.text()).toBe(line)
    expect(wrapper.attributes('data-state')).toBe(state)
  })
})

describe('placeholders', () => {
  const family = { name: 'Redura', student: 'Dezu' }
  it.each([
    ['fills known keys', 'Hello {{name}}, {{ student }}!', 'Hello Redura, Dezu!'],
    ['keeps unknown keys as written', 'From {{school}} to {{name}}', 'From {{school}} to Redura'],
    ['ignores keys with capitals', '{{Name}}', '{{Name}}'],
    ['treats a missing text as empty', null, ''],
  ])('fill %s', (_name, text, expected) => {
    expect(fill(text, family)).toBe(expected)
  })

  it('splits placeholders from plain text and drops empty pieces', () => {
    expect(split('{{name}}, your {{ course }}')).toEqual([
      { text: '{{name}}', placeholder: true },
      { text: ', your ', placeholder: false },
      { text: '{{ course }}', placeholder: true },
    ])
    expect(split('')).toEqual([])
  })

  it.each([
    ['replaces the selection and puts the caret after the token', 'Hi there', 3, 8, { text: 'Hi {{name}}', caret: 11 }],
    ['inserts at the caret', 'Hi !', 3, 3, { text: 'Hi {{name}}!', caret: 11 }],
    ['goes at the end without a cursor', 'Hi ', null, null, { text: 'Hi {{name}}', caret: 11 }],
    ['clamps a cursor past the end', 'Hi', 9, 12, { text: 'Hi{{name}}', caret: 10 }],
  ])('insertAt %s', (_name, text, start, end, expected) => {
    expect(insertAt(text, '{{name}}', start, end)).toEqual(expected)
  })

  it('takes the second course, the centre and the manager’s first name for the sample family', () => {
    const family = sampleFamily({
      courses: [
        { name: 'Kids English', price: 400_000 },
        { name: 'IELTS Intensive', price: 1_200_000 },
      ],
      centreName: 'Tavrin Academy',
      branch: 'Chilonzor branch',
      userFullName: '  Dilnoza Karimova',
      lang: 'en',
    })
    expect(family).toMatchObject({
      name: 'Redura',
      course: 'IELTS Intensive',
      centre: 'Tavrin Academy',
      manager: 'Dilnoza',
      branch: 'Chilonzor branch',
    })
    expect(family.price).toContain('1,200,000')
    expect(sampleFamily({ courses: [], centreName: '', branch: null, userFullName: null, lang: 'en' })).toMatchObject({
      course: 'IELTS Foundation',
      centre: 'Corvantis',
      branch: '',
      manager: '',
    })
  })
})

describe('the script draft', () => {
  function draftWith(change: Partial<ScriptDraft>): ScriptDraft {
    return { ...newScriptDraft(), name: ' First call ', ...change }
  }

  it('starts as a first-call script in English with one empty step', () => {
    const draft = newScriptDraft()
    expect(draft).toMatchObject({ id: null, name: '', purpose: 'first_call', language: 'en', active: true, objections: [] })
    expect(draft.steps).toHaveLength(1)
    expect(draft.steps[0]?.id).toMatch(/^s[0-9a-z]+$/)
    expect(newScriptDraft().steps[0]?.id).not.toBe(draft.steps[0]?.id)
  })

  it.each([
    ['a blank name', { name: '   ' }, 'name'],
    ['no step with a line', { steps: [{ ...newScriptDraft().steps[0]!, say: '  ' }] }, 'steps'],
    ['a name and a line', { steps: [{ ...newScriptDraft().steps[0]!, say: 'Hello' }] }, null],
  ])('%s', (_name, change, problem) => {
    expect(scriptProblem(draftWith(change as Partial<ScriptDraft>))).toBe(problem)
  })

  it('trims texts, sends blank optional texts as null and drops empty objections', () => {
    const step = { id: 's1', title: ' Greeting ', say: ' Hello {{name}} ', tip: '  ', kind: 'ask', expects: ' age ', client_says: '' }
    const payload = scriptPayload(
      draftWith({
        id: 7,
        description: ' For new leads ',
        steps: [step],
        objections: [
          { id: 'o1', trigger: '  ', reply: '', tip: null },
          { id: 'o2', trigger: '', reply: ' We have a discount ', tip: ' smile ' },
        ],
      }),
    )
    expect(payload).toEqual({
      id: 7,
      name: 'First call',
      description: 'For new leads',
      purpose: 'first_call',
      language: 'en',
      active: true,
      steps: [{ id: 's1', title: 'Greeting', say: 'Hello {{name}}', tip: null, kind: 'ask', expects: 'age', client_says: null }],
      objections: [{ id: 'o2', trigger: '', reply: 'We have a discount', tip: 'smile' }],
    })
    expect(scriptPayload(draftWith({})).id).toBeUndefined()
  })

  it.each([
    [0, 0, 'neutral'],
    [0, 80, 'neutral'],
    [3, 40, 'warning'],
    [3, 30, 'warning'],
    [3, 29, 'danger'],
    [5, 50, 'success'],
  ])('uses %i calls at %i %% in the %s tone', (usage, rate, tone) => {
    expect(successTone(usage, rate)).toBe(tone)
  })

  it.each([
    ['removing before the selection moves it up', 3, 1, 5, 2],
    ['removing the selected last step selects the new last', 4, 4, 5, 3],
    ['removing after the selection keeps it', 1, 3, 5, 1],
  ])('%s', (_name, selected, removed, length, expected) => {
    expect(selectionAfterRemove(selected, removed, length)).toBe(expected)
  })

  it('draws an unknown step kind as say', () => {
    expect(stepKindLook('sing')).toBe(stepKinds.say)
    expect(stepKindLook('close')).toBe(stepKinds.close)
  })
})

describe('templates', () => {
  const base: Template = {
    id: 1,
    name: 'Welcome',
    channel: 'app',
    category: 'welcome',
    subject: null,
    body: 'Hi {{name}}',
    language: 'en',
    usage_count: 0,
  }
  const list: Template[] = [
    base,
    { ...base, id: 2, name: 'Reminder', channel: 'email', subject: 'Your Trial lesson', body: 'See you' },
    { ...base, id: 3, name: 'Short', channel: 'sms', body: 'Trial tomorrow' },
  ]

  it.each([
    ['all channels without a search', 'all', '', [1, 2, 3]],
    ['one channel', 'sms', '', [3]],
    ['a search through the subject', 'all', '  TRIAL ', [2, 3]],
    ['a search inside one channel', 'email', 'trial', [2]],
    ['nothing matches', 'app', 'trial', []],
  ] as const)('shows %s', (_name, channel, search, ids) => {
    expect(shownTemplates(list, channel, search).map((template) => template.id)).toEqual(ids)
  })

  it('saves an SMS without its subject and a blank subject as null', () => {
    const draft = { id: 4, name: ' Note ', channel: 'sms' as const, category: 'other', language: 'uz', subject: 'Kept', body: ' Text ' }
    expect(templatePayload(draft)).toEqual({ id: 4, name: 'Note', channel: 'sms', category: 'other', language: 'uz', subject: null, body: 'Text' })
    expect(templatePayload({ ...draft, channel: 'email', subject: ' Hi ' }).subject).toBe('Hi')
    expect(templatePayload({ ...draft, channel: 'app', subject: '   ' }).subject).toBeNull()
  })

  it('duplicates as a new template under the copy name', () => {
    const draft = { id: 4, name: 'Note', channel: 'sms' as const, category: 'other', language: 'uz', subject: '', body: 'Text' }
    const copy = duplicateDraft(draft, 'Note (copy)')
    expect(copy).toEqual({ ...draft, id: null, name: 'Note (copy)' })
    expect(templatePayload(copy).id).toBeUndefined()
  })
})
