import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { kitTestSetup } from '../testing/setup'
import UiCalendarGrid from './UiCalendarGrid.vue'
import UiDatePicker from './UiDatePicker.vue'
import DateTimeField from './DateTimeField.vue'
import TimePicker from './TimePicker.vue'
import { instantParts, joinInstant } from './instant'

// 2026-12-08 10:00 in Tashkent (UTC+5).
const NOW = new Date('2026-12-08T05:00:00Z')

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['Date'] })
  vi.setSystemTime(NOW)
  await kitTestSetup()
})
afterEach(() => {
  vi.useRealTimers()
  document.body.innerHTML = ''
})

const day = (d: string) => `[data-day="${d}"]`

describe('UiCalendarGrid', () => {
  const grid = (props: Record<string, unknown> = {}) =>
    mount(UiCalendarGrid, { props: { month: '2026-12', today: '2026-12-08', ...props }, attachTo: document.body })

  it('draws six Monday-first weeks with outside, today, selected and disabled days', () => {
    const wrapper = grid({ selected: '2026-12-10', min: '2026-12-05' })
    const days = wrapper.findAll('[data-day]')
    expect(days).toHaveLength(42)
    expect(days[0]?.attributes('data-day')).toBe('2026-11-30')
    expect(wrapper.findAll('[role="columnheader"]').map((h) => h.text())).toEqual(['Mo', 'Tu', 'We', 'Th', 'Fr', 'Sa', 'Su'])
    expect(wrapper.get(day('2026-11-30')).attributes()).toHaveProperty('data-outside')
    expect(wrapper.get(day('2026-12-08')).attributes('aria-current')).toBe('date')
    expect(wrapper.get(day('2026-12-10')).attributes('aria-selected')).toBe('true')
    expect(wrapper.get(day('2026-12-04')).attributes('aria-disabled')).toBe('true')
    expect(wrapper.get('[role="grid"]').attributes('aria-label')).toBe('December 2026')
  })

  it.each([
    [{ focusDay: '2026-12-20', selected: '2026-12-10' }, '2026-12-20'],
    [{ focusDay: '2027-01-03', selected: '2026-12-10' }, '2026-12-10'],
    [{ selected: '2026-11-10' }, '2026-12-08'],
    [{ month: '2027-02' }, '2027-02-01'],
  ])('puts one day in the tab order (%j)', (props, expected) => {
    const wrapper = grid(props)
    expect(wrapper.findAll('[tabindex="0"]').map((d) => d.attributes('data-day'))).toEqual([expected])
  })

  it('selects with Enter, Space or a click, but never a day before min', async () => {
    const wrapper = grid({ min: '2026-12-05' })
    await wrapper.get(day('2026-12-09')).trigger('keydown', { key: 'Enter' })
    await wrapper.get(day('2026-12-10')).trigger('keydown', { key: ' ' })
    await wrapper.get(day('2026-12-11')).trigger('click')
    await wrapper.get(day('2026-12-04')).trigger('keydown', { key: 'Enter' })
    await wrapper.get(day('2026-12-03')).trigger('click')
    expect(wrapper.emitted('select')).toEqual([['2026-12-09'], ['2026-12-10'], ['2026-12-11']])
  })

  it.each([
    ['2026-12-31', 'ArrowRight', false, '2027-01-01', '2027-01'],
    ['2026-12-02', 'ArrowUp', false, '2026-11-25', '2026-11'],
    ['2026-12-09', 'Home', false, '2026-12-07', null],
    ['2026-12-09', 'End', false, '2026-12-13', null],
    ['2026-12-09', 'PageUp', true, '2025-12-09', '2025-12'],
  ])('moves the focus from %s with %s (shift %s) to %s', async (from, key, shiftKey, to, navigated) => {
    const wrapper = grid({ focusDay: from })
    await wrapper.get(day(from)).trigger('keydown', { key, shiftKey })
    expect(wrapper.emitted('update:focusDay')).toEqual([[to]])
    expect(wrapper.emitted('navigate')).toEqual(navigated ? [[navigated]] : undefined)
  })

  it('moves Shift+Page Down from 29 February 2024 to 28 February 2025, and the focus follows', async () => {
    const wrapper = grid({ month: '2024-02', today: '2024-02-01', focusDay: '2024-02-29' })
    ;(wrapper.get(day('2024-02-29')).element as HTMLElement).focus()
    await wrapper.get(day('2024-02-29')).trigger('keydown', { key: 'PageDown', shiftKey: true })
    expect(wrapper.emitted('navigate')).toEqual([['2025-02']])
    await wrapper.setProps({ month: '2025-02', focusDay: '2025-02-28' })
    await flushPromises()
    expect((document.activeElement as HTMLElement).dataset.day).toBe('2025-02-28')
  })

  it("shows today's month for an unreadable month instead of failing", () => {
    const wrapper = grid({ month: 'soon', selected: 'not a day', focusDay: '2026-02-31' })
    expect(wrapper.findAll('[data-day]')).toHaveLength(42)
    expect(wrapper.find('[tabindex="0"]').attributes('data-day')).toBe('2026-12-08')
  })
})

describe('UiDatePicker', () => {
  const picker = (props: Record<string, unknown> = {}) => mount(UiDatePicker, { props, attachTo: document.body })
  const open = async (wrapper: ReturnType<typeof picker>) => {
    await wrapper.get('.ui-picker-trigger').trigger('click')
    await flushPromises()
  }
  const panel = () => document.querySelector<HTMLElement>('.ui-date-panel')
  const titleText = () => panel()?.querySelector('.ui-date-panel__title')?.textContent?.trim()
  const click = async (el: Element | null | undefined) => {
    ;(el as HTMLElement).click()
    await flushPromises()
  }
  const buttonNamed = (text: string) =>
    [...(panel()?.querySelectorAll('button') ?? [])].find((b) => b.textContent?.trim() === text || b.getAttribute('aria-label') === text)

  it.each([
    ['2026-12-08', '8 Dec 2026'],
    [null, 'Pick a date'],
    ['2026-13-45', 'Pick a date'],
  ])('shows %j on its trigger as %j', (value, text) => {
    expect(picker({ modelValue: value }).get('.ui-picker-trigger').text()).toBe(text)
  })

  it('opens on the chosen month, sets a clicked day and closes', async () => {
    const wrapper = picker({ modelValue: '2026-03-15' })
    await open(wrapper)
    expect(titleText()).toBe('March 2026')
    await click(panel()?.querySelector(day('2026-03-20')))
    expect(wrapper.emitted('update:modelValue')).toEqual([['2026-03-20']])
    expect(panel()).toBeNull()
    wrapper.unmount()
  })

  it('with min in the future opens on the month of min and refuses Today', async () => {
    const wrapper = picker({ modelValue: null, min: '2027-02-10' })
    await open(wrapper)
    expect(titleText()).toBe('February 2027')
    expect((buttonNamed('Today') as HTMLButtonElement).disabled).toBe(true)
    wrapper.unmount()
  })

  it('selects today from the footer on the workspace clock', async () => {
    const wrapper = picker({ modelValue: '2026-01-01' })
    await open(wrapper)
    await click(buttonNamed('Today'))
    expect(wrapper.emitted('update:modelValue')).toEqual([['2026-12-08']])
    wrapper.unmount()
  })

  it('walks from days to years to months and back to days, with the arrows stepping per view', async () => {
    const wrapper = picker({ modelValue: '2026-06-15', min: '2020-01-01' })
    await open(wrapper)
    await click(buttonNamed('Next month'))
    expect(titleText()).toBe('July 2026')
    await click(buttonNamed('Choose the month and year'))
    expect(titleText()).toBe('2016 \u2013 2027')
    const years = [...(panel()?.querySelectorAll<HTMLButtonElement>('[data-view="years"] button') ?? [])]
    expect(years.filter((b) => b.disabled).map((b) => b.textContent?.trim())).toEqual(['2016', '2017', '2018', '2019'])
    await click(buttonNamed('Next month'))
    expect(titleText()).toBe('2028 \u2013 2039')
    await click(buttonNamed('2030'))
    expect(titleText()).toBe('2030')
    await click(buttonNamed('Previous month'))
    expect(titleText()).toBe('2029')
    await click(buttonNamed('Mar'))
    expect(titleText()).toBe('March 2029')
    expect((document.activeElement as HTMLElement).dataset.day).toBe('2029-03-01')
    expect(wrapper.emitted('update:modelValue')).toBeUndefined()
    wrapper.unmount()
  })

  it('clears from its trigger button and from the footer when clearable', async () => {
    const inline = picker({ modelValue: '2026-12-01', clearable: true })
    await inline.get('.ui-picker-clear').trigger('click')
    expect(inline.emitted('update:modelValue')).toEqual([[null]])
    expect(inline.find('.ui-picker-clear').exists()).toBe(false)
    inline.unmount()
    const footer = picker({ modelValue: '2026-12-01', clearable: true })
    await open(footer)
    await click(buttonNamed('Clear'))
    expect(footer.emitted('update:modelValue')).toEqual([[null]])
    expect(panel()).toBeNull()
    footer.unmount()
  })
})

describe('DateTimeField', () => {
  const field = (props: Record<string, unknown> = {}) => mount(DateTimeField, { props, attachTo: document.body })
  const pickDay = (wrapper: ReturnType<typeof field>, value: string | null) => wrapper.getComponent(UiDatePicker).vm.$emit('update:modelValue', value)
  const pickTime = (wrapper: ReturnType<typeof field>, value: string | null) => wrapper.getComponent(TimePicker).vm.$emit('update:modelValue', value)

  it('shows the instant as its day and time on the workspace clock', () => {
    const wrapper = field({ modelValue: '2026-12-08T19:30:00Z' })
    expect(wrapper.getComponent(UiDatePicker).props('modelValue')).toBe('2026-12-09')
    expect(wrapper.getComponent(TimePicker).props('modelValue')).toBe('00:30')
  })

  it.each([
    ['no instant', null, '2026-12-10', '2026-12-10T04:00:00Z'],
    ['an instant at 14:15', '2026-12-01T09:15:00Z', '2026-12-10', '2026-12-10T09:15:00Z'],
    ['an instant, cleared', '2026-12-01T09:15:00Z', null, null],
  ])('choosing a day with %s', (_, start, picked, expected) => {
    const wrapper = field({ modelValue: start })
    pickDay(wrapper, picked)
    expect(wrapper.emitted('update:modelValue')).toEqual([[expected]])
  })

  it('sets the time on the shown day, falls back to the default time when emptied, and waits for a day', () => {
    const wrapper = field({ modelValue: '2026-12-01T09:15:00Z', defaultTime: '08:30' })
    pickTime(wrapper, '17:45')
    pickTime(wrapper, null)
    expect(wrapper.emitted('update:modelValue')).toEqual([['2026-12-01T12:45:00Z'], ['2026-12-01T03:30:00Z']])
    const empty = field({ modelValue: null })
    expect(empty.getComponent(TimePicker).props('disabled')).toBe(true)
    pickTime(empty, '10:00')
    expect(empty.emitted('update:modelValue')).toBeUndefined()
  })

  it.each([
    ['an unreadable instant', { modelValue: 'yesterday-ish' }],
    ['a malformed default time', { modelValue: null, defaultTime: 'noon' }],
  ])('survives %s', (_, props) => {
    const wrapper = field(props)
    expect(wrapper.getComponent(UiDatePicker).props('modelValue')).toBeNull()
    pickDay(wrapper, '2026-12-10')
    expect(wrapper.emitted('update:modelValue')).toEqual([['2026-12-10T04:00:00Z']])
  })
})

describe('instant parts', () => {
  it('splits and joins on the zone clock in the engine form', () => {
    expect(instantParts('2026-12-08T11:53:00Z', 'Asia/Tashkent')).toEqual({ day: '2026-12-08', time: '16:53' })
    expect(instantParts('', 'Asia/Tashkent')).toEqual({ day: null, time: null })
    expect(joinInstant('2026-12-08', '16:53', 'Asia/Tashkent')).toBe('2026-12-08T11:53:00Z')
  })
})
