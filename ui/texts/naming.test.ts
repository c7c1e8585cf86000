import { describe, expect, it } from 'vitest'
import { loadNamespaces } from './index'

// A place or thing keeps one name in each language: the menu, the page it
// opens and the links to it must not call it two ways.
const sameName: [string, string][] = [
  ['crm.nav.tasks', 'crm.tasks.title'],
  ['crm.nav.team', 'crm.home.overview.team.link'],
]

// The follow-up itself in the words of an action and of the page's own texts.
const sameWord: Record<'ru' | 'uz', [string, RegExp][]> = {
  ru: [
    ['crm.common.action.followUp', /задач/i],
    ['crm.tasks.dialog.add', /задач/i],
    ['crm.nav.team', /ИИ-тренер/],
    ['crm.home.overview.team.link', /ИИ-тренер/],
  ],
  uz: [
    ['crm.common.action.followUp', /vazifa/i],
    ['crm.tasks.dialog.add', /vazifa/i],
  ],
}

describe.each(['en', 'ru', 'uz'] as const)('the %s texts', (lang) => {
  it.each(sameName)('name %s and %s alike', async (first, second) => {
    const texts = await loadNamespaces(lang)
    expect(texts[first]).toBeTruthy()
    expect(texts[first]).toBe(texts[second])
  })

  it.each(lang === 'en' ? [] : sameWord[lang])('say %s with the one word', async (key, word) => {
    const texts = await loadNamespaces(lang)
    expect(texts[key]).toMatch(word)
  })
})
