import { beforeEach, describe, expect, it, vi } from 'vitest'
import { userFixture } from '../../api/leadFixture'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { QueryClient, VueQueryPlugin } from '@tanstack/vue-query'
import { createMemoryHistory, createRouter } from 'vue-router'
import { loadLanguage, registerCatalogueLoader, resetTranslations } from '@kit/i18n/i18n'
import common from '../../texts/common/en'
import settings from '../../texts/settings/en'
import { useCrmStore } from '../../api/crm'
import { answerConfirm, confirmQueue } from '../../common/confirm'

const unlink = vi.fn(() => Promise.resolve({ mode: 'new', centre: null, dropped_changes: 0 }))
const waiting = { pending: 0 }
const workspaceStatus = vi.fn(() =>
  Promise.resolve({ mode: 'centre', centre: { name: 'Bright Future' }, sync: { state: 'idle', pending: waiting.pending } }),
)
vi.mock('../../api/engineApi', () => ({
  engineApi: {
    centre: {
      status: () =>
        Promise.resolve({
          connected: false,
          url: 'https://bright.uz',
          centre_name: 'Bright Future',
          checked_at: '2026-12-13T10:00:00Z',
          error: 'Sign in again to reach the centre.',
        }),
    },
    workspace: { unlink: () => unlink(), status: () => workspaceStatus() },
  },
}))

const { default: CentreSection } = await import('./CentreSection.vue')

beforeEach(async () => {
  document.body.innerHTML = ''
  unlink.mockClear()
  workspaceStatus.mockClear()
  waiting.pending = 0
  confirmQueue.pending.splice(0)
  setActivePinia(createPinia())
  resetTranslations()
  registerCatalogueLoader(() => Promise.resolve({ ...common, ...settings }))
  await loadLanguage('en')
})

async function mountSection(role: 'admin' | 'agent') {
  const crm = useCrmStore()
  crm.user = userFixture(1, { username: 'dilnoza', full_name: 'Dilnoza Karimova', role })
  crm.setWorkspace({ mode: 'centre', centre: { name: 'Bright Future', url: 'https://bright.uz' } })
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/settings/centre', component: CentreSection },
      { path: '/welcome', name: 'welcome', component: { template: '<p>welcome</p>' } },
    ],
  })
  await router.push('/settings/centre')
  const queryClient = new QueryClient({ defaultOptions: { queries: { retry: false }, mutations: { retry: false } } })
  const wrapper = mount(CentreSection, {
    global: { plugins: [router, [VueQueryPlugin, { queryClient }]] },
    attachTo: document.body,
  })
  await flushPromises()
  return { wrapper, router }
}

describe('the Corvantis centre section', () => {
  it('shows where the desk is linked, who is signed in and the held state', async () => {
    const { wrapper } = await mountSection('agent')
    const fact = (key: string) => wrapper.get(`[data-centre-fact="${key}"]`).text()
    expect(fact('address')).toBe('https://bright.uz')
    expect(fact('name')).toBe('Bright Future')
    expect(fact('person')).toBe('Dilnoza Karimova')
    expect(fact('state')).toBe('Not connected')
    expect(wrapper.text()).toContain('Sign in again to reach the centre.')
    expect(wrapper.find('[data-unlink]').exists()).toBe(false)
  })

  it('unlinks only after leadership confirms what is wiped, then goes to the welcome page', async () => {
    const { wrapper, router } = await mountSection('admin')
    await wrapper.get('[data-unlink]').trigger('click')
    await flushPromises()
    const asked = confirmQueue.pending.at(-1)
    expect(asked?.request.title).toBe('Unlink this desk from Bright Future?')
    expect(asked?.request.message).toContain('Everything kept on this desk is wiped')
    answerConfirm(asked!.number, null)
    await flushPromises()
    expect(unlink).not.toHaveBeenCalled()

    await wrapper.get('[data-unlink]').trigger('click')
    await flushPromises()
    answerConfirm(confirmQueue.pending.at(-1)!.number, { reason: '' })
    await flushPromises()
    expect(unlink).toHaveBeenCalledTimes(1)
    expect(router.currentRoute.value.path).toBe('/welcome')
    expect(useCrmStore().user).toBeNull()
  })

  it.each([
    [0, null],
    [1, '1 change is still waiting to be sent.'],
    [10, '10 changes are still waiting to be sent.'],
  ])('asks naming how many changes wait (%i), counted by the engine when asked', async (pending, told) => {
    const { wrapper } = await mountSection('admin')
    waiting.pending = pending
    await wrapper.get('[data-unlink]').trigger('click')
    await flushPromises()
    expect(workspaceStatus).toHaveBeenCalled()
    const message = confirmQueue.pending.at(-1)?.request.message ?? ''
    expect(message).toContain('Everything kept on this desk is wiped')
    if (told) expect(message.endsWith(` ${told}`)).toBe(true)
    else expect(message).not.toContain('waiting to be sent')
  })
})
