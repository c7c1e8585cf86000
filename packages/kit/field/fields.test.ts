import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick, ref } from 'vue'
import { mount } from '@vue/test-utils'
import { kitTestSetup } from '../testing/setup'
import FormField from './FormField.vue'
import TextInput from './TextInput.vue'
import TextArea from './TextArea.vue'
import NumberInput from './NumberInput.vue'
import PhoneInput from './PhoneInput.vue'
import CheckBox from './CheckBox.vue'
import ToggleSwitch from './ToggleSwitch.vue'
import RadioCards from './RadioCards.vue'
import SegmentedControl from './SegmentedControl.vue'
import NewPasswordFields from './NewPasswordFields.vue'

beforeEach(() => kitTestSetup())
afterEach(() => vi.useRealTimers())

describe('FormField', () => {
  it('wires label, hint and error to the control; the error wins and is an alert', async () => {
    const wrapper = mount(FormField, {
      props: { label: 'Name', hint: 'As on the passport', required: true },
      slots: { default: () => h(TextInput) },
    })
    const input = wrapper.get('input')
    const label = wrapper.get('label')
    expect(label.attributes('for')).toBe(input.attributes('id'))
    expect(input.attributes('aria-describedby')).toBe(wrapper.get('.ui-field__hint').attributes('id'))
    expect(input.attributes('required')).toBeDefined()
    expect(wrapper.get('.ui-field__required').attributes('aria-hidden')).toBe('true')
    await wrapper.setProps({ error: 'Write a name' })
    const error = wrapper.get('[role="alert"]')
    expect(error.text()).toBe('Write a name')
    expect(wrapper.find('.ui-field__hint').exists()).toBe(false)
    expect(input.attributes('aria-describedby')).toBe(error.attributes('id'))
    expect(input.attributes('aria-invalid')).toBe('true')
    expect(wrapper.get('.ui-control').attributes('data-invalid')).toBe('')
  })

  it('a reserved message line holds its room, hidden from assistive tools, until an error takes it', async () => {
    const wrapper = mount(FormField, {
      props: { label: 'Name', reserveMessage: true },
      slots: { default: () => h(TextInput) },
    })
    const room = wrapper.get('[data-message-room]')
    expect(room.attributes('aria-hidden')).toBe('true')
    expect(room.attributes('role')).toBeUndefined()
    expect(wrapper.get('input').attributes('aria-describedby')).toBeUndefined()
    await wrapper.setProps({ error: 'Write a name' })
    expect(wrapper.find('[data-message-room]').exists()).toBe(false)
    expect(wrapper.get('[role="alert"]').text()).toBe('Write a name')
    await wrapper.setProps({ error: undefined, hint: 'As on the passport' })
    expect(wrapper.find('[data-message-room]').exists()).toBe(false)
    expect(wrapper.get('.ui-field__hint').text()).toBe('As on the passport')
  })

  it('the control’s own id wins; optional shows only when not required', () => {
    const wrapper = mount(FormField, {
      props: { label: 'Name', optional: true },
      slots: { default: () => h(TextInput, { id: 'own' }) },
    })
    expect(wrapper.get('input').attributes('id')).toBe('own')
    expect(wrapper.text()).toContain('Optional')
  })

  it('a group is a labelled group whose controls keep their own ids', () => {
    const wrapper = mount(FormField, {
      props: { label: 'Days', group: true, hint: 'Pick some' },
      slots: { default: () => [h(CheckBox, { label: 'Mo' }), h(CheckBox, { label: 'Tu' })] },
    })
    expect(wrapper.attributes('role')).toBe('group')
    expect(wrapper.attributes('aria-labelledby')).toBe(wrapper.get('.ui-field__label').attributes('id'))
    expect(wrapper.find('label.ui-field__label').exists()).toBe(false)
    const ids = wrapper.findAll('input').map((i) => i.attributes('id'))
    expect(new Set(ids).size).toBe(2)
  })
})

describe('TextInput', () => {
  it('commits at once without debounce, and emits enter', async () => {
    const wrapper = mount(TextInput, { props: { modelValue: '' } })
    const input = wrapper.get('input')
    await input.setValue('Ali')
    expect(wrapper.emitted('update:modelValue')).toEqual([['Ali']])
    await input.trigger('keydown', { key: 'Enter' })
    expect(wrapper.emitted('enter')).toHaveLength(1)
  })

  it('debounces, restarts the wait on input, and commits at once on blur', async () => {
    vi.useFakeTimers()
    const wrapper = mount(TextInput, { props: { modelValue: '', debounce: 300 } })
    const input = wrapper.get('input')
    await input.setValue('A')
    vi.advanceTimersByTime(200)
    await input.setValue('Al')
    vi.advanceTimersByTime(200)
    expect(wrapper.emitted('update:modelValue')).toBeUndefined()
    vi.advanceTimersByTime(100)
    expect(wrapper.emitted('update:modelValue')).toEqual([['Al']])
    await input.setValue('Ali')
    await input.trigger('blur')
    expect(wrapper.emitted('update:modelValue')?.at(-1)).toEqual(['Ali'])
  })

  it('keeps typed text when the model changes from outside while a commit is pending', async () => {
    vi.useFakeTimers()
    const wrapper = mount(TextInput, { props: { modelValue: 'old', debounce: 300 } })
    const input = wrapper.get('input')
    await input.setValue('typing')
    await wrapper.setProps({ modelValue: 'from parent' })
    expect((input.element as HTMLInputElement).value).toBe('typing')
    vi.advanceTimersByTime(300)
    await wrapper.setProps({ modelValue: 'later' })
    expect((input.element as HTMLInputElement).value).toBe('later')
  })

  it('clears from the button and from Escape, which it keeps from outer handlers', async () => {
    const outer = vi.fn()
    const Host = defineComponent(() => {
      const value = ref('abc')
      return () =>
        h('div', { onKeydown: outer }, [
          h(TextInput, { modelValue: value.value, 'onUpdate:modelValue': (v: string) => (value.value = v), clearable: true }),
        ])
    })
    const wrapper = mount(Host, { attachTo: document.body })
    const input = wrapper.get('input')
    await input.trigger('keydown', { key: 'Escape' })
    expect((input.element as HTMLInputElement).value).toBe('')
    expect(outer).not.toHaveBeenCalled()
    expect(wrapper.findComponent(TextInput).emitted('clear')).toHaveLength(1)
    expect(document.activeElement).toBe(input.element)
    // Empty now: the second Escape goes on to whoever is outside.
    await input.trigger('keydown', { key: 'Escape' })
    expect(outer).toHaveBeenCalledOnce()
    wrapper.unmount()
  })

  it.each([[{ disabled: true }], [{ readonly: true }], [{ clearable: false }]])('shows no clear button with %j', (props) => {
    const wrapper = mount(TextInput, { props: { modelValue: 'x', clearable: true, ...props } })
    expect(wrapper.find('.ui-text-input__clear').exists()).toBe(false)
  })

  it('sends class to the frame and other attributes to the input', () => {
    const wrapper = mount(TextInput, { attrs: { class: 'wide', name: 'who', 'data-x': '1' } })
    expect(wrapper.classes()).toContain('wide')
    expect(wrapper.get('input').attributes()).toMatchObject({ name: 'who', 'data-x': '1' })
  })
})

describe('TextArea', () => {
  it('Ctrl+Enter and Cmd+Enter submit; plain Enter does not', async () => {
    const wrapper = mount(TextArea, { props: { modelValue: 'hi' } })
    await wrapper.trigger('keydown', { key: 'Enter' })
    await wrapper.trigger('keydown', { key: 'Enter', ctrlKey: true })
    await wrapper.trigger('keydown', { key: 'Enter', metaKey: true })
    expect(wrapper.emitted('submit')).toHaveLength(2)
  })

  it('as a chat box, Enter submits and Shift+Enter does not', async () => {
    const wrapper = mount(TextArea, { props: { modelValue: 'hi', enterSubmits: true } })
    await wrapper.trigger('keydown', { key: 'Enter', shiftKey: true })
    expect(wrapper.emitted('submit')).toBeUndefined()
    await wrapper.trigger('keydown', { key: 'Enter' })
    await wrapper.trigger('keydown', { key: 'Enter', isComposing: true })
    expect(wrapper.emitted('submit')).toHaveLength(1)
  })
})

describe('NumberInput', () => {
  function mountNumber(props: Record<string, unknown>) {
    return mount(NumberInput, { props: { modelValue: null, ...props }, attachTo: document.body })
  }

  it('stores the rounded number while typing and clamps only on blur', async () => {
    const wrapper = mountNumber({ max: 100 })
    const input = wrapper.get('input')
    await input.trigger('focus')
    await input.setValue('2.6')
    expect(wrapper.emitted('update:modelValue')?.at(-1)).toEqual([3])
    await input.setValue('150')
    expect(wrapper.emitted('update:modelValue')?.at(-1)).toEqual([150])
    await wrapper.setProps({ modelValue: 150 })
    await input.trigger('blur')
    expect(wrapper.emitted('update:modelValue')?.at(-1)).toEqual([100])
    await wrapper.setProps({ modelValue: 100 })
    expect((input.element as HTMLInputElement).value).toBe('100')
    wrapper.unmount()
  })

  it('keeps unreadable text and the last good model; empty text gives null', async () => {
    const wrapper = mountNumber({ modelValue: 7 })
    const input = wrapper.get('input')
    await input.trigger('focus')
    await input.setValue('7x')
    expect(wrapper.emitted('update:modelValue')).toBeUndefined()
    expect((input.element as HTMLInputElement).value).toBe('7x')
    await input.setValue('  ')
    expect(wrapper.emitted('update:modelValue')).toEqual([[null]])
    wrapper.unmount()
  })

  it.each([
    ['en', '12,345'],
    ['ru', '12\u00a0345'],
  ] as const)('shows the grouped form in %s off focus and the plain number on focus', async (lang, shown) => {
    await kitTestSetup(lang)
    const wrapper = mountNumber({ modelValue: 12345 })
    const input = wrapper.get('input')
    expect((input.element as HTMLInputElement).value).toBe(shown)
    await input.trigger('focus')
    expect((input.element as HTMLInputElement).value).toBe('12345')
    wrapper.unmount()
  })

  it('steps with the arrows and Shift, suppressing the key’s default', async () => {
    const wrapper = mountNumber({ min: 1 })
    const input = wrapper.get('input')
    const up = new KeyboardEvent('keydown', { key: 'ArrowUp', cancelable: true })
    input.element.dispatchEvent(up)
    expect(up.defaultPrevented).toBe(true)
    expect(wrapper.emitted('update:modelValue')?.at(-1)).toEqual([1])
    await wrapper.setProps({ modelValue: 5 })
    await input.trigger('keydown', { key: 'ArrowUp', shiftKey: true })
    expect(wrapper.emitted('update:modelValue')?.at(-1)).toEqual([15])
    wrapper.unmount()
  })

  it('announces its range and disables the stepper halves at the ends', () => {
    const wrapper = mountNumber({ modelValue: 10, min: 0, max: 10 })
    const input = wrapper.get('input')
    expect(input.attributes()).toMatchObject({ role: 'spinbutton', 'aria-valuenow': '10', 'aria-valuemin': '0', 'aria-valuemax': '10' })
    const [inc, dec] = wrapper.findAll('.ui-number-input__steppers button')
    expect(inc?.attributes('aria-label')).toBe('Increase')
    expect(inc?.attributes('disabled')).toBeDefined()
    expect(dec?.attributes('disabled')).toBeUndefined()
    expect(inc?.attributes('tabindex')).toBe('-1')
    wrapper.unmount()
  })

  it('readonly neither steps nor shows steppers', async () => {
    const wrapper = mountNumber({ modelValue: 3, readonly: true })
    await wrapper.get('input').trigger('keydown', { key: 'ArrowUp' })
    expect(wrapper.emitted('update:modelValue')).toBeUndefined()
    expect(wrapper.find('.ui-number-input__steppers').exists()).toBe(false)
    wrapper.unmount()
  })
})

describe('PhoneInput', () => {
  it.each([
    ['+998 90 123-45-67', '+998901234567', '90 123 45 67'],
    ['8 90 123 45 67', '+998901234567', '90 123 45 67'],
  ])('%j stores %s and shows %s', async (typed, stored, shown) => {
    const Host = defineComponent(() => {
      const value = ref('')
      return () => h(PhoneInput, { modelValue: value.value, 'onUpdate:modelValue': (v: string) => (value.value = v) })
    })
    const wrapper = mount(Host)
    const input = wrapper.get('input')
    await input.setValue(typed)
    expect(wrapper.findComponent(PhoneInput).emitted('update:modelValue')?.at(-1)).toEqual([stored])
    await nextTick()
    expect((input.element as HTMLInputElement).value).toBe(shown)
  })

  it('refuses letters before they land, typed or pasted', () => {
    const wrapper = mount(PhoneInput)
    const input = wrapper.get('input').element
    const typed = new InputEvent('beforeinput', { data: 'a', cancelable: true })
    input.dispatchEvent(typed)
    expect(typed.defaultPrevented).toBe(true)
    const digit = new InputEvent('beforeinput', { data: '9', cancelable: true })
    input.dispatchEvent(digit)
    expect(digit.defaultPrevented).toBe(false)
    expect(wrapper.get('input').attributes()).toMatchObject({ type: 'tel', inputmode: 'tel', autocomplete: 'tel-national' })
  })
})

describe('CheckBox', () => {
  it('a click on an indeterminate box sets true', async () => {
    const wrapper = mount(CheckBox, { props: { modelValue: false, indeterminate: true, label: 'All' } })
    expect(wrapper.attributes('data-state')).toBe('indeterminate')
    expect(wrapper.get('input').attributes('aria-checked')).toBe('mixed')
    await wrapper.get('input').setValue(true)
    expect(wrapper.emitted('update:modelValue')).toEqual([[true]])
  })

  it('links its description and, named by ariaLabel, takes a fresh id over the field’s', () => {
    const wrapper = mount(FormField, {
      props: { label: 'Terms' },
      slots: { default: () => h(CheckBox, { ariaLabel: 'Agree', description: 'Read them first' }) },
    })
    const input = wrapper.get('input')
    expect(input.attributes('id')).not.toBe(wrapper.get('label.ui-field__label').attributes('for'))
    expect(input.attributes('aria-describedby')).toBe(wrapper.get('.ui-check__description').attributes('id'))
  })
})

describe('ToggleSwitch', () => {
  it('is a switch that loading disables and marks busy', async () => {
    const wrapper = mount(ToggleSwitch, { props: { modelValue: false, label: 'On' } })
    const input = wrapper.get('input')
    expect(input.attributes('role')).toBe('switch')
    await input.setValue(true)
    expect(wrapper.emitted('update:modelValue')).toEqual([[true]])
    await wrapper.setProps({ loading: true })
    expect(input.attributes('disabled')).toBeDefined()
    expect(input.attributes('aria-busy')).toBe('true')
    expect(wrapper.attributes('data-disabled')).toBe('')
  })
})

describe('single-choice groups', () => {
  const options = [
    { value: 'a', label: 'A' },
    { value: 'b', label: 'B', disabled: true },
    { value: 'c', label: 'C' },
  ]

  it.each([
    ['RadioCards', RadioCards],
    ['SegmentedControl', SegmentedControl],
  ])('%s moves the choice with arrows, skipping disabled items and wrapping', async (_name, component) => {
    const wrapper = mount(component, { props: { options, modelValue: 'a' }, attachTo: document.body })
    const radios = wrapper.findAll('[role="radio"]')
    expect(radios.map((r) => r.attributes('tabindex'))).toEqual(['0', '-1', '-1'])
    expect(radios[0]?.attributes('aria-checked')).toBe('true')
    await radios[0]?.trigger('keydown', { key: 'ArrowRight' })
    expect(wrapper.emitted('update:modelValue')).toEqual([['c']])
    expect(document.activeElement).toBe(radios[2]?.element)
    await radios[2]?.trigger('keydown', { key: 'ArrowDown' })
    expect(wrapper.emitted('update:modelValue')?.at(-1)).toEqual(['a'])
    await radios[1]?.trigger('click')
    expect(wrapper.emitted('update:modelValue')).toHaveLength(2)
    wrapper.unmount()
  })

  it('segments show a capped count and name icon-only items by their label', () => {
    const wrapper = mount(SegmentedControl, {
      props: {
        modelValue: 'x',
        options: [
          { value: 'x', label: 'Inbox', count: 250 },
          { value: 'y', label: 'Grid', iconOnly: true },
        ],
      },
    })
    expect(wrapper.get('.ui-segment__count').text()).toBe('99+')
    expect(wrapper.findAll('[role="radio"]')[1]?.attributes('aria-label')).toBe('Grid')
  })
})

describe('NewPasswordFields', () => {
  it('shows the difference only once the second is typed and differs', async () => {
    const wrapper = mount(NewPasswordFields, { props: { fresh: 'abcdefghij', again: '' } })
    expect(wrapper.find('[role="alert"]').exists()).toBe(false)
    await wrapper.setProps({ again: 'abc' })
    expect(wrapper.get('[role="alert"]').text()).toBe('The two passwords are different.')
    await wrapper.setProps({ again: 'abcdefghij' })
    expect(wrapper.find('[role="alert"]').exists()).toBe(false)
    const inputs = wrapper.findAll('input')
    expect(inputs.map((i) => i.attributes('maxlength'))).toEqual(['128', '128'])
    await inputs[0]?.setValue('zzzzzzzzzz')
    expect(wrapper.emitted('update:fresh')).toEqual([['zzzzzzzzzz']])
  })
})
