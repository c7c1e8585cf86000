import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import UiChip from './UiChip.vue'

describe('UiChip', () => {
  it.each([
    [{}, 'button', 'md', false, false],
    [{ size: 'sm', mono: true }, 'button', 'sm', false, true],
    [{ size: 'lg', selected: true, type: 'submit' }, 'submit', 'lg', true, false],
  ] as const)('with %j is a %s button, %s high, selected %s, mono %s', (props, type, size, selected, mono) => {
    const button = mount(UiChip, { props, slots: { default: 'IELTS' } }).get('button')
    expect(button.attributes('type')).toBe(type)
    expect(button.attributes('data-size')).toBe(size)
    expect(button.attributes('data-selected') !== undefined).toBe(selected)
    expect(button.attributes('data-mono') !== undefined).toBe(mono)
    expect(button.text()).toBe('IELTS')
  })

  it('emits each click and leaves the page its own class, state and roles', async () => {
    const wrapper = mount(UiChip, {
      attrs: { class: 'view-chips__chip', role: 'tab', 'aria-selected': 'true', 'data-state': 'active' },
    })
    const button = wrapper.get('button')
    await button.trigger('click')
    await button.trigger('click')
    expect(wrapper.emitted('click')).toHaveLength(2)
    expect(button.classes()).toEqual(['ui-chip', 'view-chips__chip'])
    expect([button.attributes('role'), button.attributes('aria-selected'), button.attributes('data-state')]).toEqual(['tab', 'true', 'active'])
  })
})
