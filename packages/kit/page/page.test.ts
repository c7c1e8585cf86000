import { beforeEach, describe, expect, it } from 'vitest'
import { defineComponent, h, nextTick } from 'vue'
import { mount } from '@vue/test-utils'
import { createMemoryHistory, createRouter } from 'vue-router'
import { kitTestSetup } from '../testing/setup'
import PageHeader from './PageHeader.vue'
import PageSection from './PageSection.vue'

beforeEach(() => kitTestSetup())

async function withRouter(path: string) {
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)', component: {} }] })
  await router.push(path)
  return router
}

describe('PageHeader', () => {
  it('marks the link tab whose address is the current path', async () => {
    const router = await withRouter('/reports/calls')
    const wrapper = mount(PageHeader, {
      props: {
        title: 'Reports',
        tabs: [
          { id: 'a', label: 'Leads', to: '/reports/leads' },
          { id: 'b', label: 'Calls', to: '/reports/calls', count: 3 },
        ],
      },
      global: { plugins: [router] },
    })
    expect(wrapper.get('h1').text()).toBe('Reports')
    const tabs = wrapper.findAll('.ui-header__tab')
    expect(tabs.map((t) => t.attributes('data-state'))).toEqual(['inactive', 'active'])
    expect(tabs[1]?.attributes('aria-current')).toBe('page')
  })

  it('button tabs follow and set the tab model', async () => {
    const router = await withRouter('/')
    const wrapper = mount(PageHeader, {
      props: {
        title: 'T',
        tabs: [
          { id: 'open', label: 'Open' },
          { id: 'done', label: 'Done' },
        ],
        tab: 'open',
      },
      global: { plugins: [router] },
    })
    await wrapper.findAll('button')[1]?.trigger('click')
    expect(wrapper.emitted('update:tab')).toEqual([['done']])
  })

  it.each([
    [true, '16px', '4px'],
    [false, '16px', '8px'],
    [false, '0px', '24px'],
  ])('with tabs=%s in a column with gap %s keeps %s below', async (tabs, gap, margin) => {
    const router = await withRouter('/')
    const Column = defineComponent(
      () => () =>
        h('div', { style: { display: 'flex', flexDirection: 'column', rowGap: gap } }, [
          h(PageHeader, { title: 'T', tabs: tabs ? [{ id: 'a', label: 'A' }] : [] }),
        ]),
    )
    const wrapper = mount(Column, { global: { plugins: [router] }, attachTo: document.body })
    await nextTick()
    expect((wrapper.get('header').element as HTMLElement).style.marginBottom).toBe(margin)
    wrapper.unmount()
  })
})

describe('PageSection', () => {
  it('heads the section at its level with the count and labels the region by it', () => {
    const wrapper = mount(PageSection, { props: { title: 'Follow-ups', count: 120, headingLevel: 3, variant: 'card' } })
    const heading = wrapper.get('h3')
    expect(heading.text()).toBe('Follow-ups120')
    expect(wrapper.attributes('aria-labelledby')).toBe(heading.attributes('id'))
    expect(wrapper.find('.ui-card').exists()).toBe(true)
  })

  it('draws no header without title or actions', () => {
    expect(
      mount(PageSection, { slots: { default: 'x' } })
        .find('.ui-section__header')
        .exists(),
    ).toBe(false)
  })
})
