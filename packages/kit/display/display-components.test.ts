import { beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import { kitTestSetup } from '../testing/setup'
import UiBadge from './UiBadge.vue'
import ProgressBar from './ProgressBar.vue'
import UserAvatar from './UserAvatar.vue'
import KbdKey from './KbdKey.vue'
import RelativeTime from './RelativeTime.vue'
import UiSpinner from './UiSpinner.vue'

beforeEach(() => kitTestSetup())

describe('UiBadge', () => {
  it.each([
    [150, 99, '99+'],
    [0, 99, '0'],
    [12, 9, '9+'],
    [7, 99, '7'],
  ])('count %d with max %d shows %s', (count, max, text) => {
    expect(mount(UiBadge, { props: { count, max } }).text()).toBe(text)
  })

  it('shows its slot without a count', () => {
    expect(mount(UiBadge, { slots: { default: 'New' } }).text()).toBe('New')
  })
})

describe('ProgressBar', () => {
  it.each([
    [90, 0, '0%', '0'],
    [120, 100, '100%', '120'],
    [30, 60, '50%', '50'],
  ])('value %d of %d draws %s and announces %s', (value, max, width, now) => {
    const wrapper = mount(ProgressBar, { props: { value, max, label: 'Plan' } })
    const bar = wrapper.get('[role="progressbar"]')
    expect(bar.attributes('aria-valuenow')).toBe(now)
    expect(bar.attributes('aria-label')).toBe('Plan')
    expect((wrapper.get('.ui-progress__fill').element as HTMLElement).style.width).toBe(width)
  })

  it('segments share the width and carry their share as title, without a progress role', () => {
    const wrapper = mount(ProgressBar, {
      props: {
        segments: [
          { value: 1, label: 'Won' },
          { value: 3, label: 'Lost', color: 'red' },
        ],
      },
    })
    expect(wrapper.find('[role="progressbar"]').exists()).toBe(false)
    const parts = wrapper.findAll('.ui-progress__part')
    expect(parts.map((p) => (p.element as HTMLElement).style.width)).toEqual(['25%', '75%'])
    expect(parts[0]?.attributes('title')).toBe('Won: 25%')
    expect((parts[0]?.element as HTMLElement).style.background).toBe('var(--c-chart-1)')
  })
})

describe('UserAvatar', () => {
  it.each([
    ['Aziza Karimova', 'AK'],
    ['aziza karimova', 'AK'],
    ['Bobur', 'BO'],
    ['', '?'],
  ])('%j shows %s', (name, initials) => {
    const wrapper = mount(UserAvatar, { props: { name } })
    expect(wrapper.text()).toBe(initials)
    expect(wrapper.attributes('aria-label')).toBe(name)
  })

  it('keeps the initials until the picture loads, brings them back on failure and retries a new src', async () => {
    const wrapper = mount(UserAvatar, { props: { name: 'Ali Valiyev', src: 'a.png', size: 40 } })
    expect((wrapper.element as HTMLElement).style.fontSize).toBe('15px')
    await wrapper.get('img').trigger('load')
    expect(wrapper.attributes('data-state')).toBe('loaded')
    expect(wrapper.text()).toBe('')
    await wrapper.get('img').trigger('error')
    expect(wrapper.find('img').exists()).toBe(false)
    expect(wrapper.text()).toBe('AV')
    await wrapper.setProps({ src: 'b.png' })
    expect(wrapper.find('img').exists()).toBe(true)
  })
})

describe('KbdKey', () => {
  it('names the group by its keys and draws one cap each', () => {
    const wrapper = mount(KbdKey, { props: { keys: 'shift+enter' } })
    expect(wrapper.findAll('kbd').map((k) => k.text())).toEqual(['Shift', '↵'])
    expect(wrapper.attributes('aria-label')).toBe('Shift ↵')
    expect(wrapper.attributes('role')).toBe('img')
  })
})

describe('RelativeTime', () => {
  it('shows a dash without a value', () => {
    const wrapper = mount(RelativeTime, { props: { value: null } })
    expect(wrapper.text()).toBe('—')
    wrapper.unmount()
  })

  it('writes the instant as machine value and moves with the shared clock', async () => {
    vi.useFakeTimers()
    vi.setSystemTime(new Date('2026-12-08T10:00:00Z'))
    const wrapper = mount(RelativeTime, { props: { value: '2026-12-08T09:59:40Z' } })
    expect(wrapper.get('time').attributes('datetime')).toBe('2026-12-08T09:59:40.000Z')
    const before = wrapper.text()
    vi.advanceTimersByTime(5 * 60_000)
    await nextTick()
    expect(wrapper.text()).not.toBe(before)
    wrapper.unmount()
    vi.useRealTimers()
  })
})

describe('UiSpinner', () => {
  it('is a status only when labelled', () => {
    expect(mount(UiSpinner, { props: { label: 'Saving' } }).attributes('role')).toBe('status')
    expect(mount(UiSpinner).attributes('aria-hidden')).toBe('true')
  })
})
