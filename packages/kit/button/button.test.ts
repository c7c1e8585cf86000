import { beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { Plus } from 'lucide-vue-next'
import { createMemoryHistory, createRouter } from 'vue-router'
import { kitTestSetup } from '../testing/setup'
import UiButton from './UiButton.vue'
import IconButton from './IconButton.vue'

beforeEach(() => kitTestSetup())

describe('UiButton', () => {
  it('is a plain button of its type by default', () => {
    const wrapper = mount(UiButton, { props: { type: 'submit' }, slots: { default: 'Save' } })
    expect(wrapper.element.tagName).toBe('BUTTON')
    expect(wrapper.attributes('type')).toBe('submit')
  })

  it.each([
    [{ loading: true }, 'true'],
    [{ disabled: true }, undefined],
  ])('%j makes it inert', async (props, busy) => {
    const onClick = vi.fn()
    const wrapper = mount(UiButton, { props: { ...props, onClick }, slots: { default: 'Save' } })
    expect(wrapper.attributes('disabled')).toBeDefined()
    expect(wrapper.attributes('data-disabled')).toBe('')
    expect(wrapper.attributes('aria-busy')).toBe(busy)
    await wrapper.trigger('click')
    expect(onClick).not.toHaveBeenCalled()
  })

  it('is an anchor with href and an in-app link with to; a disabled link leaves the tab order', async () => {
    expect(mount(UiButton, { props: { href: 'https://x.uz', target: '_blank' } }).attributes()).toMatchObject({
      href: 'https://x.uz',
      target: '_blank',
    })
    const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)', component: {} }] })
    await router.push('/')
    const link = mount(UiButton, { props: { to: '/leads', disabled: true }, global: { plugins: [router] } })
    expect(link.element.tagName).toBe('A')
    expect(link.attributes('href')).toBe('/leads')
    expect(link.attributes('tabindex')).toBe('-1')
    expect(link.attributes('aria-disabled')).toBe('true')
  })
})

describe('IconButton', () => {
  it.each([
    [0, null],
    [5, '5'],
    [150, '99+'],
  ])('numeric badge %d shows %j', (badge, text) => {
    const wrapper = mount(IconButton, { props: { icon: Plus, label: 'Add', badge } })
    const pill = wrapper.find('.ui-icon-button__badge')
    expect(pill.exists() ? pill.text() : null).toBe(text)
  })

  it('is named by its label and draws a dot for a true badge', () => {
    const wrapper = mount(IconButton, { props: { icon: Plus, label: 'Add', badge: true } })
    expect(wrapper.get('button').attributes('aria-label')).toBe('Add')
    expect(wrapper.find('.ui-icon-button__dot').exists()).toBe(true)
  })
})

describe('IconButton attributes', () => {
  it('passes its attributes to the button and emits click', async () => {
    const wrapper = mount(IconButton, { props: { icon: Plus, label: 'Add' }, attrs: { 'data-x': 'y' } })
    expect(wrapper.get('button').attributes('data-x')).toBe('y')
    await wrapper.get('button').trigger('click')
    expect(wrapper.emitted('click')).toHaveLength(1)
  })
})
