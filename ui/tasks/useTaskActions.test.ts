import { beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import { QueryClient, VueQueryPlugin } from '@tanstack/vue-query'
import { loadLanguage, registerCatalogueLoader, resetTranslations } from '@kit/i18n/i18n'
import commonTexts from '../texts/common/en'
import taskTexts from '../texts/tasks/en'
import { resetToasts, toasts } from '../common/toast'
import { EngineError } from '../api/engine'
import type { ConfirmRequest } from '../common/confirm'
import type { Task } from './types'

const sent: unknown[][] = []
let failNext: Error | null = null
let confirmAnswer: { reason: string } | null = { reason: '' }
const asked: ConfirmRequest[] = []
vi.mock('../api/engineApi', () => {
  const answer = (call: unknown[]) => {
    sent.push(call)
    const failure = failNext
    failNext = null
    return failure ? Promise.reject(failure) : Promise.resolve(null)
  }
  return {
    engineApi: {
      tasks: {
        complete: (id: number, done: boolean) => answer(['tasks.complete', id, done]),
        remove: (id: number) => answer(['tasks.delete', id]),
      },
    },
  }
})
vi.mock('../common/confirm', () => ({
  confirm: (request: ConfirmRequest) => {
    asked.push(request)
    return Promise.resolve(confirmAnswer)
  },
}))

const { useTaskActions } = await import('./useTaskActions')

const task = { id: 4, title: 'Call back about the trial lesson' } as Task

function setup() {
  let actions!: ReturnType<typeof useTaskActions>
  const queryClient = new QueryClient()
  const invalidated: unknown[] = []
  vi.spyOn(queryClient, 'invalidateQueries').mockImplementation((filters) => {
    invalidated.push((filters as { queryKey?: unknown[] } | undefined)?.queryKey?.[0])
    return Promise.resolve()
  })
  mount(
    defineComponent({
      setup() {
        actions = useTaskActions()
        return () => h('div')
      },
    }),
    { global: { plugins: [[VueQueryPlugin, { queryClient }]] } },
  )
  return { actions, invalidated }
}

beforeEach(async () => {
  sent.length = 0
  asked.length = 0
  failNext = null
  confirmAnswer = { reason: '' }
  resetToasts()
  resetTranslations()
  registerCatalogueLoader(() => Promise.resolve({ ...commonTexts, ...taskTexts }))
  await loadLanguage('en')
})

describe('useTaskActions', () => {
  it('sends one completion for two quick ticks, refreshes the four groups and offers Undo', async () => {
    const { actions, invalidated } = setup()
    const first = actions.complete(task)
    expect(actions.ticked.has(4)).toBe(true)
    await Promise.all([first, actions.complete(task)])
    expect(sent).toEqual([['tasks.complete', 4, true]])
    expect(actions.ticked.has(4)).toBe(false)
    expect(invalidated).toEqual(['tasks', 'today', 'lead', 'calls-queue'])
    expect(toasts.map((toast) => [toast.id, toast.tone, toast.title, toast.description, toast.action?.label])).toEqual([
      ['task-done-4', 'success', 'Follow-up done', 'Call back about the trial lesson', 'Undo'],
    ])
    toasts[0]?.action?.onClick()
    await flushPromises()
    expect(sent).toEqual([
      ['tasks.complete', 4, true],
      ['tasks.complete', 4, false],
    ])
  })

  it.each([
    ['the engine’s words', new EngineError('not_found', 'That record no longer exists.'), 'That record no longer exists.'],
    ['the general sentence when it gave none', new Error('socket'), 'That did not work. Try again.'],
  ])('a failed completion shows %s and frees the tick', async (_name, failure, shown) => {
    const { actions } = setup()
    failNext = failure
    await actions.complete(task)
    expect(toasts.map((toast) => [toast.tone, toast.title])).toEqual([['error', shown]])
    expect(actions.ticked.has(4)).toBe(false)
  })

  it('deletes only after a yes, in the danger tone, with its toast', async () => {
    const { actions } = setup()
    confirmAnswer = null
    await actions.remove(task)
    expect(sent).toEqual([])
    confirmAnswer = { reason: '' }
    await actions.remove(task)
    expect(asked[0]).toMatchObject({
      title: 'Delete this follow-up?',
      message: '“Call back about the trial lesson” will be removed for good.',
      confirmLabel: 'Delete',
      tone: 'danger',
    })
    expect(sent).toEqual([['tasks.delete', 4]])
    expect(toasts.map((toast) => toast.title)).toEqual(['Follow-up deleted'])
  })
})
