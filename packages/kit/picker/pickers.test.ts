import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { h, nextTick } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import { kitTestSetup } from '../testing/setup'
import OptionList from './OptionList.vue'
import ComboBox from './ComboBox.vue'
import SelectBox from './SelectBox.vue'
import MultiSelect from './MultiSelect.vue'
import TimePicker from './TimePicker.vue'
import FormField from '../field/FormField.vue'
import type { PickOption } from './options'

beforeEach(() => kitTestSetup())
afterEach(() => {
  vi.useRealTimers()
  document.body.innerHTML = ''
})

const many = (n: number, disabled = false): PickOption<number>[] => Array.from({ length: n }, (_, i) => ({ value: i, label: `Item ${i}`, disabled }))

describe('OptionList', () => {
  it('searches only past seven options unless told', () => {
    expect(
      mount(OptionList, { props: { options: many(7) } })
        .find('input')
        .exists(),
    ).toBe(false)
    expect(
      mount(OptionList, { props: { options: many(8) } })
        .find('input')
        .exists(),
    ).toBe(true)
    expect(
      mount(OptionList, { props: { options: many(2), searchable: true } })
        .find('input')
        .exists(),
    ).toBe(true)
  })

  it('picks in single mode with an event, and toggles in multiple mode', async () => {
    const single = mount(OptionList, { props: { options: many(3), modelValue: 1 } })
    await single.findAll('[role="option"]')[1]?.trigger('click')
    expect(single.emitted('update:modelValue')).toBeUndefined()
    expect(single.emitted('picked')?.[0]?.[0]).toMatchObject({ value: 1 })
    await single.findAll('[role="option"]')[2]?.trigger('click')
    expect(single.emitted('update:modelValue')).toEqual([[2]])
    const multi = mount(OptionList, { props: { options: many(3), multiple: true, modelValue: [2] } })
    await multi.findAll('[role="option"]')[0]?.trigger('click')
    await multi.findAll('[role="option"]')[2]?.trigger('click')
    expect(multi.emitted('update:modelValue')).toEqual([[[2, 0]], [[0]]])
  })

  it('highlights the first enabled option and moves with the arrows', async () => {
    const options = [
      { value: 'a', label: 'A', disabled: true },
      { value: 'b', label: 'B' },
      { value: 'c', label: 'C' },
    ]
    const wrapper = mount(OptionList, { props: { options, modelValue: null } })
    await nextTick()
    await nextTick()
    const highlighted = () => wrapper.findAll('[role="option"]').findIndex((o) => o.attributes('data-highlighted') === '')
    expect(highlighted()).toBe(1)
    await wrapper.trigger('keydown', { key: 'ArrowDown' })
    expect(highlighted()).toBe(2)
    await wrapper.trigger('keydown', { key: 'ArrowDown' })
    expect(highlighted()).toBe(1)
    await wrapper.trigger('keydown', { key: 'Enter' })
    expect(wrapper.emitted('update:modelValue')).toEqual([['b']])
  })

  it('shows the empty text when nothing matches', async () => {
    const wrapper = mount(OptionList, { props: { options: many(8) } })
    await wrapper.get('input').setValue('zzz')
    expect(wrapper.text()).toContain('Nothing found')
  })

  it('asks its source once, 200ms after the last keystroke, and drops a late earlier answer', async () => {
    vi.useFakeTimers()
    const pending: { q: string; resolve: (o: PickOption<string>[]) => void; signal: AbortSignal }[] = []
    const source = vi.fn((q: string, signal: AbortSignal) => new Promise<PickOption<string>[]>((resolve) => pending.push({ q, resolve, signal })))
    const wrapper = mount(OptionList, { props: { source, modelValue: null } })
    expect(source).toHaveBeenCalledTimes(1)
    const input = wrapper.get('input')
    for (const q of ['a', 'al', 'ali']) {
      await input.setValue(q)
      vi.advanceTimersByTime(100)
    }
    expect(source).toHaveBeenCalledTimes(1)
    vi.advanceTimersByTime(100)
    expect(source).toHaveBeenCalledTimes(2)
    expect(pending[0]?.signal.aborted).toBe(true)
    pending[1]?.resolve([{ value: 'x', label: 'Ali' }])
    pending[0]?.resolve([{ value: 'y', label: 'Old' }])
    await flushPromises()
    expect(wrapper.findAll('[role="option"]').map((o) => o.text())).toEqual(['Ali'])
    expect(wrapper.emitted('seen')).toEqual([[[{ value: 'x', label: 'Ali' }]]])
  })

  it('shows a failed source as a compact error with a retry that asks again', async () => {
    const source = vi
      .fn()
      .mockRejectedValueOnce(new Error('offline'))
      .mockResolvedValue([{ value: 1, label: 'One' }])
    const wrapper = mount(OptionList, { props: { source, modelValue: null } })
    await flushPromises()
    expect(wrapper.find('[role="alert"]').exists()).toBe(true)
    await wrapper.get('[role="alert"] button').trigger('click')
    await flushPromises()
    expect(source).toHaveBeenCalledTimes(2)
    expect(wrapper.find('[role="alert"]').exists()).toBe(false)
    expect(wrapper.text()).toContain('One')
  })
})

describe('ComboBox', () => {
  it('keeps the label of a chosen value after the list moves on, else shows the value', async () => {
    const wrapper = mount(ComboBox, {
      props: { modelValue: 7, selected: { value: 7, label: 'Aziza' }, options: [] },
      attachTo: document.body,
    })
    expect(wrapper.get('[role="combobox"]').text()).toContain('Aziza')
    await wrapper.setProps({ modelValue: 9 })
    expect(wrapper.get('[role="combobox"]').text()).toContain('9')
  })

  it('opens with a typed character as the search, and clears with a change of null', async () => {
    const wrapper = mount(ComboBox, {
      props: {
        modelValue: 1,
        options: [
          { value: 1, label: 'One' },
          { value: 2, label: 'Two' },
        ],
        clearable: true,
      },
      attachTo: document.body,
    })
    const trigger = wrapper.get('[role="combobox"]')
    await trigger.trigger('keydown', { key: 't' })
    await flushPromises()
    expect(trigger.attributes('aria-expanded')).toBe('true')
    const search = document.querySelector('.ui-option-list input') as HTMLInputElement
    expect(search.value).toBe('t')
    const clear = wrapper.get('.ui-picker-clear')
    await clear.trigger('click')
    expect(wrapper.emitted('update:modelValue')?.at(-1)).toEqual([null])
    expect(wrapper.emitted('change')?.at(-1)).toEqual([null])
    expect(document.activeElement).toBe(trigger.element)
    wrapper.unmount()
  })

  it('picking emits change with the option, closes and refocuses the trigger', async () => {
    const wrapper = mount(ComboBox, { props: { modelValue: null, options: [{ value: 1, label: 'One' }] }, attachTo: document.body })
    const trigger = wrapper.get('[role="combobox"]')
    await trigger.trigger('keydown', { key: 'ArrowDown' })
    await flushPromises()
    ;(document.querySelector('[role="option"]') as HTMLElement).click()
    await flushPromises()
    expect(wrapper.emitted('change')).toEqual([[{ value: 1, label: 'One' }]])
    expect(trigger.attributes('aria-expanded')).toBe('false')
    expect(document.activeElement).toBe(trigger.element)
    wrapper.unmount()
  })
})

describe('SelectBox', () => {
  const options = [
    { value: 'a', label: 'Alpha' },
    { value: 'b', label: 'Beta' },
  ]

  it('names its trigger by its label and the chosen option, else the placeholder', () => {
    expect(
      mount(SelectBox, { props: { options, modelValue: 'b', ariaLabel: 'Stage' } })
        .get('button')
        .attributes('aria-label'),
    ).toBe('Stage, Beta')
    const empty = mount(SelectBox, { props: { options, modelValue: null } })
    expect(empty.get('button').attributes('aria-label')).toBe('Choose…')
    expect(empty.get('button').text()).toBe('Choose…')
  })

  it.each([
    ['a labelled field', { label: 'Owner' }, 'Owner'],
    ['a field without a label', {}, 'Stage, Beta'],
  ])('inside %s, is named by what a person reads', (_name, field, expected) => {
    const wrapper = mount(FormField, {
      props: field,
      slots: { default: () => h(SelectBox, { options, modelValue: 'b', ariaLabel: 'Stage' }) },
      attachTo: document.body,
    })
    const button = wrapper.get('button').element
    const labelledBy = button.getAttribute('aria-labelledby')
    const name = labelledBy ? document.getElementById(labelledBy.split(' ')[0] ?? '')?.textContent?.trim() : button.getAttribute('aria-label')
    expect(name).toBe(expected)
    wrapper.unmount()
  })

  it('opens on Arrow Down, and a pick sets the value, closes and refocuses the trigger', async () => {
    const wrapper = mount(SelectBox, { props: { options, modelValue: null }, attachTo: document.body })
    const trigger = wrapper.get('button')
    await trigger.trigger('keydown', { key: 'ArrowDown' })
    await flushPromises()
    expect(trigger.attributes('aria-expanded')).toBe('true')
    ;(document.querySelectorAll<HTMLElement>('[role="option"]')[1] as HTMLElement).click()
    await flushPromises()
    expect(wrapper.emitted('update:modelValue')).toEqual([['b']])
    expect(trigger.attributes('aria-expanded')).toBe('false')
    expect(document.activeElement).toBe(trigger.element)
    wrapper.unmount()
  })

  it('clears only when clearable, chosen and enabled, and draws the ghost variant without a frame', async () => {
    const wrapper = mount(SelectBox, { props: { options, modelValue: 'a', clearable: true, variant: 'ghost' } })
    expect(wrapper.get('.ui-picker-trigger').classes()).toContain('ui-picker-trigger--ghost')
    await wrapper.get('.ui-picker-clear').trigger('click')
    expect(wrapper.emitted('update:modelValue')).toEqual([[null]])
    expect(
      mount(SelectBox, { props: { options, modelValue: 'a', clearable: true, disabled: true } })
        .find('.ui-picker-clear')
        .exists(),
    ).toBe(false)
  })
})

describe('MultiSelect', () => {
  async function openList(options: PickOption<number>[], modelValue: number[] = []) {
    const wrapper = mount(MultiSelect, { props: { options, modelValue }, attachTo: document.body })
    await wrapper.get('button').trigger('keydown', { key: 'ArrowDown' })
    await flushPromises()
    return wrapper
  }
  const footerButtons = () => [...document.querySelectorAll('.ui-multi__footer button')].map((b) => b.textContent?.trim())

  it.each([
    [250, false],
    [5, true],
  ])('over %d options offers Select all: %s', async (n, offered) => {
    const wrapper = await openList(many(n))
    expect(footerButtons().includes('Select all')).toBe(offered)
    wrapper.unmount()
  })

  it('Select all chooses every enabled option', async () => {
    const options = [...many(4), { value: 99, label: 'Off', disabled: true }]
    const wrapper = await openList(options)
    ;(document.querySelector('.ui-multi__footer button') as HTMLElement).click()
    await nextTick()
    expect(wrapper.emitted('update:modelValue')?.at(-1)).toEqual([[0, 1, 2, 3]])
    wrapper.unmount()
  })

  it('draws chips up to the maximum, then a count; Backspace removes the last', async () => {
    const wrapper = mount(MultiSelect, { props: { options: many(6), modelValue: [0, 1, 2, 3, 4], maxChips: 3 } })
    expect(wrapper.findAll('.ui-chip').map((c) => c.text())).toEqual(['Item 0', 'Item 1', 'Item 2', '+2 more'])
    expect(wrapper.get('button').attributes('aria-label')).toBe('Choose…, 5 selected')
    await wrapper.get('button').trigger('keydown', { key: 'Backspace' })
    expect(wrapper.emitted('update:modelValue')).toEqual([[[0, 1, 2, 3]]])
  })
})

describe('TimePicker', () => {
  it.each([
    ['7', '07:00'],
    ['1745', '17:45'],
  ])('reads %j on blur as %s', async (typed, time) => {
    const wrapper = mount(TimePicker, { props: { modelValue: null } })
    const input = wrapper.get('input')
    await input.setValue(typed)
    await input.trigger('blur')
    expect(wrapper.emitted('update:modelValue')).toEqual([[time]])
  })

  it('falls back to the last good time on refused text', async () => {
    const wrapper = mount(TimePicker, { props: { modelValue: '09:00' } })
    const input = wrapper.get('input')
    await input.setValue('24:00')
    await input.trigger('keydown', { key: 'Enter' })
    expect(wrapper.emitted('update:modelValue')).toBeUndefined()
    expect((input.element as HTMLInputElement).value).toBe('09:00')
  })

  it('steps with the arrows, wrapping at midnight', async () => {
    const wrapper = mount(TimePicker, { props: { modelValue: '23:45', step: 15 } })
    await wrapper.get('input').trigger('keydown', { key: 'ArrowUp' })
    expect(wrapper.emitted('update:modelValue')).toEqual([['00:00']])
  })
})
