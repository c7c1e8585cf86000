import type { Lead } from '../../api/types'
import { userFixture } from '../../api/leadFixture'
import { beforeEach, describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { loadLanguage, registerCatalogueLoader, resetTranslations } from '@kit/i18n/i18n'
import { useCrmStore } from '../../api/crm'
import commonTexts from '../../texts/common/en'
import panelTexts from '../../texts/leads/panel.en'
import LeadPanelWork from './LeadPanelWork.vue'
import type { PanelTask } from './leadPanel'

const ADMIN = userFixture(1, { username: 'dilnoza', full_name: 'Dilnoza Karimova', role: 'admin', active: true })
const AGENT = userFixture(2, { username: 'aziz', full_name: 'Aziz Rakhimov', role: 'agent', active: true })

beforeEach(async () => {
  setActivePinia(createPinia())
  resetTranslations()
  registerCatalogueLoader(() => Promise.resolve({ ...commonTexts, ...panelTexts }))
  await loadLanguage('en')
})

function mountAs(user: typeof ADMIN, lead: Partial<Lead>, tasks: PanelTask[] = []) {
  const crm = useCrmStore()
  crm.user = user
  crm.catalog = { stages: [], sources: [], courses: [], users: [ADMIN, AGENT] }
  return mount(LeadPanelWork, { props: { lead: { id: 9, owner_id: null, stage_kind: 'open', ...lead } as Lead, tasks } })
}

const task = (id: number, due_at: string, done_at: string | null = null): PanelTask => ({
  id,
  title: `Task ${id}`,
  kind: 'call',
  priority: 'normal',
  due_at,
  done_at,
  assignee_name: 'Aziz Rakhimov',
})

describe('whose lead it is', () => {
  it.each([
    ['an administrator on an owned lead gets the picker', ADMIN, 2, 'picker'],
    ['an administrator on an unowned lead gets the picker', ADMIN, null, 'picker'],
    ['an agent on an owned lead sees no owner section', AGENT, 1, 'none'],
    ['an agent on an unowned lead may take it', AGENT, null, 'take'],
  ] as const)('%s', (_name, user, ownerId, shown) => {
    const wrapper = mountAs(user, { owner_id: ownerId })
    const section = wrapper.find('[data-lead-owner]')
    const kind = !section.exists() ? 'none' : section.find('[data-take-lead]').exists() ? 'take' : 'picker'
    expect(kind).toBe(shown)
  })

  it('takes the lead for the signed-in agent', async () => {
    const wrapper = mountAs(AGENT, { owner_id: null })
    await wrapper.get('[data-take-lead]').trigger('click')
    expect(wrapper.emitted('assign')).toEqual([[AGENT.id]])
  })
})

describe('follow-ups', () => {
  it('lists the open ones soonest first and ticks one done', async () => {
    const wrapper = mountAs(ADMIN, {}, [
      task(1, '2026-12-20T09:00:00Z'),
      task(2, '2026-12-18T09:00:00Z'),
      task(3, '2026-12-10T09:00:00Z', '2026-12-10T10:00:00Z'),
    ])
    expect(wrapper.findAll('[data-lead-task]').map((row) => row.find('.lead-task__title').text())).toEqual(['Task 2', 'Task 1'])
    await wrapper.get('[data-lead-task] input[type="checkbox"]').setValue(true)
    expect(wrapper.emitted('completeTask')).toEqual([[2]])
  })

  it.each([
    ['an open lead without a next step is warned about', 'open', 'No next step is planned.'],
    ['a closed lead just has none open', 'won', 'No follow-ups are open.'],
  ])('%s', (_name, stageKind, text) => {
    expect(mountAs(ADMIN, { stage_kind: stageKind }).get('[data-lead-tasks]').text()).toContain(text)
  })
})
