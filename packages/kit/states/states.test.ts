import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { kitTestSetup } from '../testing/setup'
import ErrorState from './ErrorState.vue'
import SkeletonBlock from './SkeletonBlock.vue'
import InlineAlert from './InlineAlert.vue'
import EmptyState from './EmptyState.vue'

beforeEach(() => kitTestSetup())
afterEach(() => vi.restoreAllMocks())

describe('ErrorState', () => {
  it('names a lost connection when the browser is offline, whatever the error says', () => {
    vi.spyOn(navigator, 'onLine', 'get').mockReturnValue(false)
    const wrapper = mount(ErrorState, { props: { error: new Error('invalid: nope') } })
    expect(wrapper.attributes('data-kind')).toBe('network')
    expect(wrapper.text()).toContain('No connection')
    expect(wrapper.text()).toContain('The internet seems to be off.')
  })

  it('shows the generic texts online, and a retry only when given', async () => {
    const retry = vi.fn()
    const wrapper = mount(ErrorState, { props: { error: new Error('x'), retry } })
    expect(wrapper.attributes('role')).toBe('alert')
    expect(wrapper.text()).toContain('Couldn’t load this')
    expect(wrapper.text()).toContain('Something went wrong. Try again.')
    await wrapper.get('button').trigger('click')
    expect(retry).toHaveBeenCalledOnce()
    expect(mount(ErrorState).find('button').exists()).toBe(false)
  })

  it.each([
    [
      'an error with a code of its own',
      Object.assign(new Error('The desk is preparing its figures.'), { code: 'busy' }),
      'The desk is preparing its figures.',
    ],
    ['a bare error', new Error('x is undefined'), 'Something went wrong. Try again.'],
    ['a coded error without a sentence', Object.assign(new Error(''), { code: 'error' }), 'Something went wrong. Try again.'],
  ])('says %s in its own words, never a developer’s', (_, error, text) => {
    const wrapper = mount(ErrorState, { props: { error } })
    expect(wrapper.get('[data-error-text]').text()).toBe(text)
  })

  it('compact form shows the title instead of the message when given', () => {
    const wrapper = mount(ErrorState, { props: { compact: true, title: 'Lost the list' } })
    expect(wrapper.classes()).toContain('ui-error-row')
    expect(wrapper.text()).toContain('Lost the list')
    expect(wrapper.text()).not.toContain('Something went wrong')
  })
})

describe('SkeletonBlock', () => {
  it.each([
    [3, ['100%', '100%', '62%']],
    [1, ['40%']],
  ])('with %d lines draws bars of %j', (lines, widths) => {
    const wrapper = mount(SkeletonBlock, { props: { lines, width: lines === 1 ? '40%' : '100%' } })
    const bars = wrapper.findAll('.ui-skeleton')
    expect(bars.map((bar) => (bar.element as HTMLElement).style.width)).toEqual(widths)
    expect(wrapper.attributes('aria-hidden')).toBe('true')
  })

  it('a circle is as wide as it is high', () => {
    const style = (mount(SkeletonBlock, { props: { circle: true, height: '32px' } }).element as HTMLElement).style
    expect([style.width, style.height, style.borderRadius]).toEqual(['32px', '32px', '50%'])
  })
})

describe('InlineAlert', () => {
  it.each([
    ['danger', 'alert'],
    ['warning', 'alert'],
    ['info', 'status'],
    ['success', 'status'],
    ['neutral', 'status'],
  ] as const)('%s is announced as %s', (tone, role) => {
    expect(mount(InlineAlert, { props: { tone, title: 'T' } }).attributes('role')).toBe(role)
  })
})

describe('EmptyState', () => {
  it('draws the title as a heading and the buttons from the slot', () => {
    const wrapper = mount(EmptyState, {
      props: { title: 'All done', description: 'Nothing waits' },
      slots: { default: '<button>Add</button>' },
    })
    expect(wrapper.get('h3').text()).toBe('All done')
    expect(wrapper.find('.ui-empty__actions button').exists()).toBe(true)
  })
})
