import { beforeEach, describe, expect, it, vi } from 'vitest'
import { userFixture } from '../../api/leadFixture'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { QueryClient, VueQueryPlugin } from '@tanstack/vue-query'
import { loadLanguage, registerCatalogueLoader, resetTranslations } from '@kit/i18n/i18n'
import common from '../../texts/common/en'
import shell from '../../texts/shell/en'
import settings from '../../texts/settings/en'
import { useCrmStore } from '../../api/crm'

vi.mock('../../api/engineApi', () => ({
  engineApi: {
    users: { save: (user: unknown) => Promise.resolve(user), remove: () => Promise.resolve(null) },
    catalog: { get: () => Promise.resolve(useCrmStore().catalog) },
    settings: { get: () => Promise.resolve({}) },
  },
}))

const { default: TeamAccounts } = await import('./TeamAccounts.vue')

const person = (id: number, username: string, role: string, active = true) =>
  userFixture(id, { username, full_name: `${username} person`, role, active, title: 'Admissions manager' })

beforeEach(async () => {
  document.body.innerHTML = ''
  setActivePinia(createPinia())
  const crm = useCrmStore()
  crm.user = person(1, 'boss', 'admin')
  crm.catalog = {
    stages: [],
    sources: [],
    courses: [],
    users: [person(1, 'boss', 'admin'), person(2, 'aziz', 'agent'), person(3, 'gone', 'agent', false)],
  }
  resetTranslations()
  registerCatalogueLoader(() => Promise.resolve({ ...common, ...shell, ...settings }))
  await loadLanguage('en')
})

async function mountTeam(mode: 'sample' | 'centre') {
  useCrmStore().setWorkspace({ mode })
  const queryClient = new QueryClient({ defaultOptions: { queries: { retry: false }, mutations: { retry: false } } })
  const wrapper = mount(TeamAccounts, {
    global: { plugins: [[VueQueryPlugin, { queryClient }]] },
    attachTo: document.body,
  })
  await flushPromises()
  return wrapper
}

const buttonOf = (wrapper: Awaited<ReturnType<typeof mountTeam>>, username: string, label: string) =>
  wrapper
    .get(`[data-person="${username}"]`)
    .findAll('button')
    .find((button) => button.text() === label)

describe('the team accounts section', () => {
  it('shows each account’s state and lets nobody close their own or a closed account', async () => {
    const wrapper = await mountTeam('sample')
    expect(wrapper.get('[data-person="boss"]').text()).toContain('Leadership')
    expect(wrapper.get('[data-person="aziz"]').text()).toContain('30 calls a day · 18 enrolments a month')
    expect(wrapper.get('[data-person="gone"]').text()).toContain('Signed out for good')
    expect(buttonOf(wrapper, 'boss', 'Close account')?.attributes('disabled')).toBeDefined()
    expect(buttonOf(wrapper, 'gone', 'Close account')?.attributes('disabled')).toBeDefined()
    expect(buttonOf(wrapper, 'aziz', 'Close account')?.attributes('disabled')).toBeUndefined()
    expect(wrapper.find('[data-person-add]').exists()).toBe(true)
    wrapper.unmount()
  })

  it('in a linked workspace offers no adding or closing and says where accounts are managed', async () => {
    const wrapper = await mountTeam('centre')
    expect(wrapper.find('[data-person-add]').exists()).toBe(false)
    expect(buttonOf(wrapper, 'aziz', 'Close account')).toBeUndefined()
    expect(wrapper.text()).toContain('Accounts and roles are managed in Orvel')
    wrapper.unmount()
  })
})
