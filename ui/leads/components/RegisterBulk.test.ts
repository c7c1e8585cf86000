import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { QueryClient, VueQueryPlugin } from '@tanstack/vue-query'
import { loadLanguage, registerCatalogueLoader, resetTranslations } from '@kit/i18n/i18n'
import common from '../../texts/common/en'
import leads from '../../texts/leads/en'
import type { ConfirmAnswer, ConfirmRequest } from '../../common/confirm'

const asked: ConfirmRequest[] = []
const answers: (ConfirmAnswer | null)[] = []
let settle: (() => void) | null = null
vi.mock('../../common/confirm', () => ({
  // The dialog stays open until the test answers, as a person would.
  confirmOnce: () => {
    let asking = false
    return (request: ConfirmRequest) => {
      if (asking) return Promise.resolve(null)
      asking = true
      asked.push(request)
      return new Promise((resolve) => {
        settle = () => {
          asking = false
          resolve(answers.shift() ?? null)
        }
      })
    }
  },
}))
const toasts: string[] = []
vi.mock('../../common/toast', () => ({ toast: { success: (title: string) => toasts.push(title), error: (title: string) => toasts.push(title) } }))
const removed: number[][] = []
vi.mock('../../api/engineApi', () => ({
  engineApi: {
    leads: {
      remove: (ids: number[]) => (removed.push(ids), Promise.resolve({ changed: ids.length - 1 })),
      tags: () => Promise.resolve([]),
    },
  },
}))

const { default: RegisterBulk } = await import('./RegisterBulk.vue')

beforeEach(async () => {
  asked.length = 0
  answers.length = 0
  toasts.length = 0
  removed.length = 0
  settle = null
  setActivePinia(createPinia())
  resetTranslations()
  registerCatalogueLoader(() => Promise.resolve({ ...common, ...leads }))
  await loadLanguage('en')
})

function mountBulk(selected: string[]) {
  const clear = vi.fn()
  const queryClient = new QueryClient({ defaultOptions: { queries: { retry: false }, mutations: { retry: false } } })
  const wrapper = mount(RegisterBulk, { props: { selected, clear }, global: { plugins: [[VueQueryPlugin, { queryClient }]] } })
  return { wrapper, clear }
}

describe('the bulk delete', () => {
  it('asks once with the plural title, sends the whole-number keys, and toasts the engine’s count', async () => {
    const { wrapper, clear } = mountBulk(['4', '9', 'draft', '12'])
    const button = wrapper.get('[data-bulk="delete"]')
    await button.trigger('click')
    await button.trigger('click')
    expect(asked.map((request) => [request.title, request.message, request.confirmLabel, request.tone])).toEqual([
      ['Delete 3 leads?', 'The timeline, messages, calls and follow-ups go with it. This cannot be undone.', 'Delete', 'danger'],
    ])
    answers.push({ reason: '' })
    settle?.()
    await flushPromises()
    expect(removed).toEqual([[4, 9, 12]])
    expect(toasts).toEqual(['2 leads deleted'])
    expect(clear).toHaveBeenCalledOnce()
  })

  it('sends nothing when the question is cancelled', async () => {
    const { wrapper, clear } = mountBulk(['7'])
    await wrapper.get('[data-bulk="delete"]').trigger('click')
    expect(asked[0]?.title).toBe('Delete 1 lead?')
    settle?.()
    await flushPromises()
    expect(removed).toEqual([])
    expect(clear).not.toHaveBeenCalled()
  })
})
