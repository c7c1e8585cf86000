import { leadFixture, stageFixture, userFixture } from '../../api/leadFixture'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { QueryClient, VueQueryPlugin } from '@tanstack/vue-query'
import { createMemoryHistory, createRouter, RouterView } from 'vue-router'
import { loadLanguage, registerCatalogueLoader, resetTranslations } from '@kit/i18n/i18n'
import common from '../../texts/common/en'
import leads from '../../texts/leads/en'
import { useCrmStore } from '../../api/crm'
import type { Lead } from '../../api/types'

const listed: Record<string, unknown>[] = []
let reply: { items: Lead[]; total: number } = { items: [], total: 0 }
vi.mock('../../api/engineApi', () => ({
  engineApi: {
    leads: {
      list: (args: Record<string, unknown>) => {
        listed.push(args)
        return Promise.resolve(reply)
      },
      tags: () => Promise.resolve([]),
    },
  },
}))

const { default: LeadsPage } = await import('./LeadsPage.vue')

const stage = (id: number, key: string, kind: string) => stageFixture(id, key, kind)
const ADMIN = userFixture(1, { username: 'boss', full_name: 'Bekzod Aliyev', role: 'admin', active: true })
const AGENT = userFixture(2, { username: 'shahlo', full_name: 'Shahlo Nurmatova', role: 'agent', active: true })

function lead(id: number, patch: Partial<Lead> = {}): Lead {
  const old = new Date(Date.now() - 30 * 86_400_000).toISOString()
  return {
    ...leadFixture(id),
    id,
    full_name: `Lead ${id}`,
    phone: '+998901234567',
    course_id: null,
    source_id: null,
    stage_id: 1,
    owner_id: null,
    score: 50,
    temperature: 'hot',
    value: 0,
    tags: [],
    created_at: old,
    last_contact_at: null,
    next_action_at: null,
    stage_key: 'new',
    stage_name: 'New',
    stage_kind: 'open',
    stage_color: null,
    source_name: null,
    course_name: null,
    owner_name: null,
    unread: 0,
    open_tasks: 0,
    ...patch,
  }
}

async function mountPage(user: typeof ADMIN, address: string) {
  setActivePinia(createPinia())
  const crm = useCrmStore()
  crm.user = user
  crm.catalog = {
    stages: [stage(1, 'new', 'open'), stage(2, 'trial', 'open'), stage(3, 'enrolled', 'won'), stage(4, 'lost', 'lost')],
    sources: [],
    courses: [],
    users: [ADMIN, AGENT],
  }
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/leads', component: LeadsPage }] })
  await router.push(address)
  const queryClient = new QueryClient({ defaultOptions: { queries: { retry: false } } })
  const wrapper = mount(defineComponent({ render: () => h(RouterView) }), {
    global: { plugins: [router, [VueQueryPlugin, { queryClient }]] },
    attachTo: document.body,
  })
  await flushPromises()
  return { wrapper, router }
}

beforeEach(async () => {
  listed.length = 0
  reply = { items: [], total: 0 }
  localStorage.clear()
  resetTranslations()
  registerCatalogueLoader(() => Promise.resolve({ ...common, ...leads }))
  await loadLanguage('en')
})

describe('the leads register page', () => {
  it('opens an agent on their own leads and tells them when none are theirs', async () => {
    const { wrapper } = await mountPage(AGENT, '/leads')
    expect(listed.at(-1)).toEqual({ stage_kind: 'open', owner_id: 2, sort: '-created_at', limit: 25, offset: 0 })
    expect(wrapper.get('[data-view-chips] [aria-selected="true"]').attributes('data-view')).toBe('mine')
    expect(wrapper.get('[data-leads-empty]').attributes('data-leads-empty')).toBe('mine')
    expect(wrapper.text()).toContain('No lead is yours yet')
    wrapper.unmount()
  })

  it('clears the chosen stages when another view is chosen, and hides the stage filter over a single won stage', async () => {
    const { wrapper, router } = await mountPage(ADMIN, '/leads?stages=new,trial&tag=vip')
    expect(listed.at(-1)).toMatchObject({ stage_kind: 'open', stage_keys: ['new', 'trial'], tags: ['vip'] })
    await wrapper.get('[data-view="enrolled"]').trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.query).toEqual({ view: 'enrolled', tag: 'vip' })
    expect(listed.at(-1)).toEqual({ stage_kind: 'won', tags: ['vip'], sort: '-created_at', limit: 25, offset: 0 })
    expect(wrapper.find('[data-filter="stages"]').exists()).toBe(false)
    expect(wrapper.get('[data-leads-empty]').attributes('data-leads-empty')).toBe('filtered')
    wrapper.unmount()
  })

  it('shows the count, a dash for the temperature of a closed lead and the unread dot', async () => {
    reply = { items: [lead(1, { unread: 2 }), lead(2, { stage_kind: 'won', stage_name: 'Enrolled' })], total: 2 }
    const { wrapper } = await mountPage(ADMIN, '/leads?view=new_week')
    expect(wrapper.text()).toContain('Every enquiry the centre has received, in one register. 2 leads in this view.')
    const rows = wrapper.findAll('tr[data-row]')
    expect(rows[0]?.find('[title="2 unread messages"]').exists()).toBe(true)
    expect(rows[0]?.text()).toContain('Hot')
    expect(rows[1]?.text()).not.toContain('Hot')
    expect(rows[1]?.text()).toContain('—')
    wrapper.unmount()
  })

  it('pages the silent view on the device, keeping only leads quiet for more than a week', async () => {
    const days = (n: number) => new Date(Date.now() - n * 86_400_000).toISOString()
    reply = { items: [lead(1, { last_contact_at: days(10) }), lead(2, { last_contact_at: days(6) }), lead(3)], total: 3 }
    const { wrapper } = await mountPage(ADMIN, '/leads?view=silent&page=2')
    expect(listed.at(-1)).toEqual({ stage_kind: 'open', silent_days: 7, sort: 'last_contact_at', limit: 500, offset: 0 })
    expect(wrapper.text()).toContain('2 leads in this view.')
    expect(wrapper.findAll('tr[data-row]').map((row) => row.get('.lead-cell__name').text())).toEqual(['Lead 1', 'Lead 3'])
    wrapper.unmount()
  })
})
