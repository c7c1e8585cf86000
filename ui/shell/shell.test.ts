/* eslint-disable vue/one-component-per-file -- small test components side by side */
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, defineComponent, h, nextTick } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import { createMemoryHistory, createRouter, RouterView } from 'vue-router'
import { MutationCache, QueryClient } from '@tanstack/vue-query'
import { resetTranslations } from '@kit/i18n/i18n'
import CrashBoundary from './CrashBoundary.vue'
import { installGlobalErrorHandler, isComponentError } from './errors'
import { createQueryClient } from './queryClient'
import { chooseLanguage } from './start'
import { holdToasts, resetToasts, toast, toasts } from '../common/toast'
import { EngineError } from '../api/engine'

beforeEach(() => {
  resetToasts()
  resetTranslations()
  vi.spyOn(console, 'error').mockImplementation(() => undefined)
})

afterEach(() => {
  vi.useRealTimers()
})

describe('chooseLanguage', () => {
  it.each([
    ['address wins', '?lang=ru', 'en', ['uz-UZ'], 'ru'],
    ['unknown address language is skipped', '?lang=fr', 'en', [], 'en'],
    ['remembered language', '', 'uz', ['ru'], 'uz'],
    ['device languages in order', '', null, ['de-DE', 'RU-ru', 'en'], 'ru'],
    ['Uzbek otherwise', '', 'xx', ['de'], 'uz'],
  ])('%s', (_name, search, remembered, device, expected) => {
    expect(chooseLanguage(search, remembered, device)).toBe(expected)
  })
})

describe('isComponentError', () => {
  it.each([
    ['setup function', true],
    ['render function', true],
    ['mounted hook', true],
    ['beforeUnmount hook', true],
    ['native event handler', false],
    ['component event handler', false],
    ['watcher callback', false],
    ['async component loader', false],
    ['transition hook', false],
    ['https://vuejs.org/error-reference/#runtime-1', true],
    ['https://vuejs.org/error-reference/#runtime-m', true],
    ['https://vuejs.org/error-reference/#runtime-5', false],
    ['https://vuejs.org/error-reference/#runtime-3', false],
  ])('%s → %s', (info, expected) => {
    expect(isComponentError(info)).toBe(expected)
  })
})

describe('CrashBoundary', () => {
  const Broken = defineComponent({
    setup() {
      throw new Error('boom')
    },
    render: () => null,
  })
  const Fine = defineComponent({ render: () => h('p', 'fine') })

  it('shows the crash panel in place of a page that fails to draw, until the address changes', async () => {
    const router = createRouter({
      history: createMemoryHistory(),
      routes: [
        { path: '/broken', component: Broken },
        { path: '/fine', component: Fine },
      ],
    })
    await router.push('/broken')
    const Root = defineComponent({ render: () => h(CrashBoundary, null, { default: () => h(RouterView) }) })
    const wrapper = mount(Root, { global: { plugins: [router] } })
    await flushPromises()
    const panel = wrapper.get('[data-crash]')
    expect(panel.attributes('role')).toBe('alert')
    expect(panel.text()).toContain('shell.crash.title')
    expect(console.error).toHaveBeenCalledWith('[corvantis] setup function', expect.any(Error))
    await router.push('/fine')
    await flushPromises()
    expect(wrapper.find('[data-crash]').exists()).toBe(false)
    expect(wrapper.text()).toBe('fine')
  })

  it('lets an event handler’s error through to the global handler as one "crash" toast', async () => {
    const Clicky = defineComponent({
      render: () =>
        h('button', {
          onClick: () => {
            throw new Error('click')
          },
        }),
    })
    const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/', component: Clicky }] })
    await router.push('/')
    const host = document.createElement('div')
    const app = createApp({ render: () => h(CrashBoundary, null, { default: () => h(RouterView) }) })
    app.use(router)
    installGlobalErrorHandler(app)
    app.mount(host)
    await flushPromises()
    host.querySelector('button')?.click()
    host.querySelector('button')?.click()
    await nextTick()
    expect(host.querySelector('[data-crash]')).toBeNull()
    expect(toasts.map((entry) => [entry.id, entry.tone, entry.title])).toEqual([['crash', 'error', 'shell.crash.title']])
    app.unmount()
  })
})

describe('the toast store', () => {
  it('keeps at most four, oldest out first, and replaces by id in place', () => {
    for (const title of ['a', 'b', 'c', 'd']) toast.info(title)
    toast.success('b again', { id: 'toast-2' })
    expect(toasts.map((entry) => entry.title)).toEqual(['a', 'b again', 'c', 'd'])
    toast.warning('e')
    expect(toasts.map((entry) => entry.title)).toEqual(['b again', 'c', 'd', 'e'])
  })

  it('while held shows only warnings and errors about the person’s own step; the rest shows in order when the hold ends', () => {
    holdToasts(true)
    toast.success('New lead', { news: true })
    toast.warning('Missed call', { news: true })
    toast.success('Copied')
    toast.info('Script switched')
    toast.warning('Choose when to call back')
    toast.error('Could not save')
    expect(toasts.map((entry) => entry.title)).toEqual(['Choose when to call back', 'Could not save'])
    holdToasts(false)
    expect(toasts.map((entry) => entry.title)).toEqual(['New lead', 'Missed call', 'Copied', 'Script switched'])
  })

  it.each([
    ['error', {}, 6000],
    ['error', { action: { label: 'Open lead', onClick: () => undefined } }, 5000],
    ['success', {}, 4000],
  ] as const)('a %s toast with %o lasts %d ms', (tone, options, duration) => {
    vi.useFakeTimers()
    toast[tone]('t', options)
    vi.advanceTimersByTime(duration - 1)
    expect(toasts).toHaveLength(1)
    vi.advanceTimersByTime(1)
    expect(toasts).toHaveLength(0)
  })
})

describe('the query cache defaults', () => {
  it('keeps queries fresh 5 s, 5 min in cache, no retries or focus refetch', () => {
    const defaults = createQueryClient().getDefaultOptions()
    expect(defaults.queries).toMatchObject({ staleTime: 5000, gcTime: 300000, refetchOnWindowFocus: false, retry: false })
    expect(defaults.mutations).toMatchObject({ retry: false })
  })

  it.each([
    ['an engine error shows its message', new EngineError('conflict', 'Someone changed it.'), 'Someone changed it.'],
    ['any other error shows the generic text', new Error('x'), 'crm.common.failed'],
  ])('%s', async (_name, error, title) => {
    const client = createQueryClient()
    await client
      .getMutationCache()
      .build(client, { mutationFn: () => Promise.reject(error) })
      .execute(undefined)
      .catch(() => undefined)
    expect(toasts.map((entry) => [entry.tone, entry.title])).toEqual([['error', title]])
  })

  it('stays quiet for a change with its own error handling', async () => {
    const client = createQueryClient()
    await client
      .getMutationCache()
      .build(client, { mutationFn: () => Promise.reject(new Error('x')), onError: () => undefined })
      .execute(undefined)
      .catch(() => undefined)
    expect(toasts).toHaveLength(0)
    expect(MutationCache).toBeDefined()
    expect(QueryClient).toBeDefined()
  })
})
