/* eslint-disable vue/one-component-per-file -- small test pages side by side */
import { describe, expect, it } from 'vitest'
import { defineComponent, h, nextTick, ref } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import { createMemoryHistory, createRouter, RouterView, useRoute } from 'vue-router'
import { currentPageTitle, usePageTitle, windowTitle } from './pageTitle'

const name = ref('  Madina Yusupova  ')
const LeadPage = defineComponent({
  setup() {
    usePageTitle(() => name.value)
    return () => h('p', 'lead')
  },
})
const Plain = defineComponent({ render: () => h('p', 'plain') })
const Crumb = defineComponent({
  setup() {
    const route = useRoute()
    return () => h('output', currentPageTitle(route) ?? '-')
  },
})

async function mountDesk() {
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/leads', component: Plain },
      { path: '/leads/:id', component: LeadPage },
      { path: '/tasks', component: Plain },
    ],
  })
  await router.push('/leads/7')
  const wrapper = mount(defineComponent({ render: () => [h(Crumb), h(RouterView)] }), { global: { plugins: [router] } })
  await flushPromises()
  return { router, wrapper }
}

describe('usePageTitle', () => {
  it('names the route trimmed, follows changes, is withdrawn when empty or when the page goes', async () => {
    name.value = '  Madina Yusupova  '
    const { router, wrapper } = await mountDesk()
    expect(wrapper.find('output').text()).toBe('Madina Yusupova')
    name.value = 'Madina Y.'
    await nextTick()
    expect(wrapper.find('output').text()).toBe('Madina Y.')
    name.value = '   '
    await nextTick()
    expect(wrapper.find('output').text()).toBe('-')
    name.value = 'Madina'
    await nextTick()
    await router.push('/tasks')
    await flushPromises()
    expect(wrapper.find('output').text()).toBe('-')
    wrapper.unmount()
  })
})

describe('the window title', () => {
  it.each([
    [
      'a page name, the workspace and the product',
      [{ label: 'Leads', to: '/leads' }, { label: 'Madina' }],
      'Tavrin Academy',
      'Madina · Tavrin Academy · CorVantis CRM',
    ],
    ['the entry alone', [{ label: 'Leads', to: '/leads' }], 'Tavrin Academy', 'Leads · Tavrin Academy · CorVantis CRM'],
    ['an unknown address', [], 'Tavrin Academy', 'Tavrin Academy · CorVantis CRM'],
    ['and no workspace name', [], '', 'CorVantis CRM'],
  ])('%s', (_name, crumbs, workspace, expected) => {
    expect(windowTitle(crumbs, workspace, 'CRM')).toBe(expected)
  })
})
