import { describe, expect, it } from 'vitest'
import type { Language } from '@kit'
import { loadNamespaces } from '../texts'
// The engine's own table of the same texts, which its reports count by.
import engine from '../../src/core/lost_reasons.cpp?raw'
import { EARLIER_CHIP_TEXTS, LOST_CHIPS, LOST_REASON_KEYS, chipLabels, lostReasonChips, lostReasonText, storedChip } from './lostReasons'

const LANGUAGES: Language[] = ['en', 'ru', 'uz']
const PREFIXES = ['crm.lead.lost.chip', 'crm.pipeline.lost.chip']

async function texts(lang: Language): Promise<(key: string) => string> {
  const catalogue = await loadNamespaces(lang)
  return (key) => {
    const text = catalogue[key]
    return typeof text === 'string' ? text : key
  }
}

describe('the lost-reason chips', () => {
  it.each(LANGUAGES)('answer their key whatever the language (%s), labelled in it', async (lang) => {
    const t = await texts(lang)
    for (const prefix of PREFIXES) {
      const chips = lostReasonChips(chipLabels(t, prefix))
      expect(chips.map((chip) => chip.value)).toEqual(Object.values(LOST_REASON_KEYS))
      expect(chips.map((chip) => chip.label)).toEqual(LOST_CHIPS.map((chip) => t(`${prefix}.${chip}`)))
    }
  })

  it.each<[string, string, Language, string]>([
    ['the key in Russian', 'Too expensive', 'ru', 'Слишком дорого'],
    ['the key in Uzbek', 'Too expensive', 'uz', 'Juda qimmat'],
    ['the key in English', 'No answer', 'en', 'No answer'],
    ['an earlier Russian text in English', 'Слишком дорого', 'en', 'Too expensive'],
    ['an earlier Uzbek text in Russian', 'Juda qimmat', 'ru', 'Слишком дорого'],
    ['the board’s earlier wording in Uzbek', 'Uydan uzoq', 'uz', 'Uydan juda uzoq'],
    ['a chip with a detail, the detail as typed', 'Too expensive: twice the fee', 'ru', 'Слишком дорого: twice the fee'],
    ['an earlier chip with a detail', 'Слишком дорого: вдвое дороже', 'en', 'Too expensive: вдвое дороже'],
    ['a reason typed by hand', 'Moved to Samarkand', 'ru', 'Moved to Samarkand'],
    ['a typed reason that only starts like a chip', 'Too expensive for them', 'ru', 'Too expensive for them'],
    ['the bulk update’s reason', 'Closed in a bulk update', 'uz', 'Closed in a bulk update'],
  ])('show %s', async (_name, stored, lang, shown) => {
    expect(lostReasonText(stored, chipLabels(await texts(lang)))).toBe(shown)
  })

  // Every wording a chip was ever shown in reads as that chip, so a reason
  // stored by an earlier desk in any language is counted and shown as one.
  it.each(LANGUAGES)('read every %s chip text of the panel and the board as its chip', async (lang) => {
    const t = await texts(lang)
    for (const prefix of PREFIXES) for (const chip of LOST_CHIPS) expect(storedChip(t(`${prefix}.${chip}`))?.chip, `${prefix}.${chip}`).toBe(chip)
  })

  it('know the same earlier texts as the engine’s reports', () => {
    for (const chip of LOST_CHIPS)
      for (const text of [LOST_REASON_KEYS[chip], ...EARLIER_CHIP_TEXTS[chip]]) expect(engine, text).toContain(`"${text}"`)
  })
})
