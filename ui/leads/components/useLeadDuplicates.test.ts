import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, nextTick, ref } from 'vue'
import { QueryClient, VueQueryPlugin } from '@tanstack/vue-query'
import { createApp } from 'vue'
import { flushPromises } from '@vue/test-utils'

const duplicates = vi.fn()
vi.mock('../../api/engineApi', () => ({ engineApi: { leads: { duplicates: (phone: string) => duplicates(phone) } } }))

const { useLeadDuplicates } = await import('./useLeadDuplicates')

function run(phone: ReturnType<typeof ref<string>>) {
  const app = createApp({})
  app.use(VueQueryPlugin, { queryClient: new QueryClient({ defaultOptions: { queries: { retry: false } } }) })
  const scope = effectScope()
  const result = app.runWithContext(() => scope.run(() => useLeadDuplicates({ phone: () => phone.value ?? '' })))
  return { match: result!.match, checkNow: result!.checkNow, stop: () => scope.stop() }
}

async function rest(ms: number) {
  await vi.advanceTimersByTimeAsync(ms)
  await flushPromises()
  await nextTick()
}

beforeEach(() => {
  vi.useFakeTimers()
  duplicates.mockReset()
  duplicates.mockResolvedValue([{ id: 4, full_name: 'Olim Nazarov', stage_name: 'New' }])
})
afterEach(() => vi.useRealTimers())

describe('useLeadDuplicates', () => {
  it('asks nothing while the number is incomplete', async () => {
    const phone = ref('+99893555778')
    const { match, stop } = run(phone)
    await rest(1_000)
    expect(duplicates).not.toHaveBeenCalled()
    expect(match.value).toBeNull()
    stop()
  })

  it('asks once the complete number has rested, and shows the match only while the field holds it', async () => {
    const phone = ref('+998935557788')
    const { match, stop } = run(phone)
    await rest(200)
    expect(duplicates).not.toHaveBeenCalled()
    await rest(150)
    expect(duplicates).toHaveBeenCalledExactlyOnceWith('+998935557788')
    expect(match.value?.full_name).toBe('Olim Nazarov')

    phone.value = '+99893555778'
    await nextTick()
    expect(match.value).toBeNull()

    // Back to the asked number within ten seconds: the answer is reused.
    phone.value = '+998935557788'
    await rest(400)
    expect(match.value?.full_name).toBe('Olim Nazarov')
    expect(duplicates).toHaveBeenCalledTimes(1)
    stop()
  })

  it('checks a number before the pause is over, shows the match, and reuses the answer', async () => {
    const phone = ref('+998935557788')
    const { match, checkNow, stop } = run(phone)
    expect(await checkNow('+998935557788')).toMatchObject({ id: 4 })
    await nextTick()
    expect(match.value?.full_name).toBe('Olim Nazarov')
    // Neither the pause running out nor a second check asks again.
    await rest(400)
    expect(await checkNow('+998935557788')).toMatchObject({ id: 4 })
    expect(duplicates).toHaveBeenCalledExactlyOnceWith('+998935557788')
    stop()
  })

  it.each([
    ['an incomplete number', '+99893555778', () => undefined, 0],
    ['a number nobody has', '+998935550000', () => duplicates.mockResolvedValue([]), 1],
    ['a question that fails', '+998935557788', () => duplicates.mockRejectedValue(new Error('error: down')), 1],
  ])('answers no match for %s', async (_name, number, arrange, asks) => {
    arrange()
    const { match, checkNow, stop } = run(ref(number))
    expect(await checkNow(number)).toBeNull()
    expect(duplicates).toHaveBeenCalledTimes(asks)
    expect(match.value).toBeNull()
    stop()
  })
})
