import { describe, expect, it } from 'vitest'
import type { Catalogue, Language } from '@kit'
import { compileText } from '@kit/i18n/compile'
import kitEn from '@kit/i18n/locales/en'
import kitRu from '@kit/i18n/locales/ru'
import kitUz from '@kit/i18n/locales/uz'
import { loadNamespaces } from './index'

// Rules every text of the catalogues keeps, the kit's own included.

const KIT: Record<Language, Catalogue> = { en: kitEn, ru: kitRu, uz: kitUz }

async function catalogue(lang: Language): Promise<Record<string, string>> {
  const texts = { ...KIT[lang], ...(await loadNamespaces(lang)) }
  return Object.fromEntries(Object.entries(texts).filter((entry): entry is [string, string] => typeof entry[1] === 'string'))
}

const formsOf = (text: string) => compileText(text).length

/** A count stands in a text as {n} or {count}: only those names pick the plural form. */
const COUNT = /\{\s*(?:n|count)\s*\}/

/**
 * Texts whose number agrees with no word: a figure, a limit, a place, a unit
 * written short, or a count that arrives already worded.
 */
const BARE_NUMBERS = new Set([
  'common.bulk.selected',
  'common.kanban.limit',
  'common.kanban.overLimit',
  'common.moreCount',
  'common.select.selected',
  'common.table.perPageOption',
  'crm.calls.kpi.goal',
  'crm.calls.step.position',
  'crm.campaigns.edit.matched',
  'crm.campaigns.edit.sendText',
  'crm.home.overview.funnel.days',
  'crm.home.overview.funnel.mostOften',
  'crm.lead.calls.talk',
  'crm.library.template.smsUnicode',
  'crm.pipeline.card.days',
  'crm.pipeline.card.hours',
  'crm.pipeline.card.minutes',
  'crm.reports.funnel.there',
  'crm.tasks.summary.overdue',
  'crm.team.rank',
])

describe('counted texts', () => {
  it('name their count n or count, so that it picks the plural form', async () => {
    const english = await catalogue('en')
    // "{leads} leads", "{total} steps": a number before a plural noun under another name.
    const misnamed = Object.entries(english)
      .filter(([, text]) => /\{\s*(?!n\s*\}|count\s*\})\w+\s*\} (?!(?:is|as|was|has)\b)[a-z]+s\b/.test(text))
      .map(([key]) => key)
    expect(misnamed).toEqual([])
  })

  it('have the plural forms in all three languages', async () => {
    const [en, ru, uz] = await Promise.all([catalogue('en'), catalogue('ru'), catalogue('uz')])
    const counted = Object.keys(en).filter((key) => COUNT.test(en[key]!) && !BARE_NUMBERS.has(key))
    expect(counted.length).toBeGreaterThan(60)
    // English has one and many; Russian adds the form of two to four; Uzbek
    // writes its one form twice. A zero form goes first where "0 …" would
    // read wrong: once English needs one, every language has it.
    const wrong = counted.flatMap((key) => {
      const forms = { en: formsOf(en[key]!), ru: formsOf(ru[key] ?? ''), uz: formsOf(uz[key] ?? '') }
      const zero = forms.en === 3
      const allowed = {
        en: [2, 3],
        ru: zero ? [4] : [3, 4],
        uz: zero ? [3] : [2, 3],
      }
      return (['en', 'ru', 'uz'] as const)
        .filter((lang) => !allowed[lang].includes(forms[lang]))
        .map((lang) => `${lang} ${key}: ${forms[lang]} forms`)
    })
    expect(wrong).toEqual([])
  })

  it('lists as bare only texts that have a count', async () => {
    const en = await catalogue('en')
    expect([...BARE_NUMBERS].filter((key) => !COUNT.test(en[key] ?? ''))).toEqual([])
  })
})

describe('the Uzbek texts', () => {
  it('write o‘ and g‘ with the turned comma and the tutuq with the apostrophe, never the typewriter mark', async () => {
    const uz = await catalogue('uz')
    const wrong = Object.entries(uz).flatMap(([key, text]) => {
      const slips = [
        ...text.matchAll(/\p{L}['`ʻʼ]\p{L}/gu), // a typewriter or modifier mark inside a word
        ...text.matchAll(/[oOgG]’/gu), // o’, g’: the tutuq where the turned comma belongs
      ]
      return slips.map((slip) => `${key}: ${slip[0]}`)
    })
    expect(wrong).toEqual([])
  })
})
