import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { loadLanguage, registerCatalogueLoader, resetTranslations } from '@kit/i18n/i18n'
import commonTexts from '../texts/common/en'
import { EngineError } from '../api/engine'
import { resetToasts, toasts } from './toast'
import WholeText from './WholeText.vue'

beforeEach(async () => {
  setActivePinia(createPinia())
  resetTranslations()
  resetToasts()
  registerCatalogueLoader(() => Promise.resolve({ ...commonTexts }))
  await loadLanguage('en')
})
afterEach(() => vi.unstubAllGlobals())

const CUT = `${'a'.repeat(500)}…`
const WHOLE = `${'a'.repeat(1494)}z`

const body = (wrapper: ReturnType<typeof mount>) => wrapper.get('.whole-text__body').text()
const toggle = (wrapper: ReturnType<typeof mount>) => wrapper.find('[data-whole-text-toggle]')

describe('a text that can be read whole where it stands', () => {
  it.each([
    ['a whole text that fits its lines offers nothing', { text: 'Called back', cut: false }, false],
    ['a text the list cut offers to be read whole', { text: CUT, cut: true }, true],
  ])('%s', (_name, props, offered) => {
    const wrapper = mount(WholeText, { props: { ...props, whole: () => Promise.resolve(WHOLE) } })
    expect(toggle(wrapper).exists()).toBe(offered)
    expect(wrapper.get('[data-whole-text]').attributes('data-state')).toBe('closed')
  })

  it('reads a cut text whole once, opens it in place and closes it again', async () => {
    const whole = vi.fn(() => Promise.resolve(WHOLE))
    const wrapper = mount(WholeText, { props: { text: CUT, cut: true, whole } })
    expect(toggle(wrapper).text()).toBe('Show all')
    expect(toggle(wrapper).attributes('aria-expanded')).toBe('false')

    await toggle(wrapper).trigger('click')
    await flushPromises()
    expect(body(wrapper)).toBe(WHOLE)
    expect(wrapper.get('[data-whole-text]').attributes('data-state')).toBe('open')
    expect(toggle(wrapper).text()).toBe('Show less')
    expect(toggle(wrapper).attributes('aria-expanded')).toBe('true')

    await toggle(wrapper).trigger('click')
    expect(body(wrapper)).toBe(CUT)
    await toggle(wrapper).trigger('click')
    await flushPromises()
    expect(body(wrapper)).toBe(WHOLE)
    expect(whole).toHaveBeenCalledTimes(1)
  })

  it('a whole text longer than its lines opens without a read', async () => {
    vi.spyOn(HTMLElement.prototype, 'scrollHeight', 'get').mockReturnValue(240)
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(120)
    const whole = vi.fn(() => Promise.resolve(WHOLE))
    const wrapper = mount(WholeText, { props: { text: 'Line\n'.repeat(12), whole } })
    await flushPromises()
    await toggle(wrapper).trigger('click')
    expect(wrapper.get('[data-whole-text]').attributes('data-state')).toBe('open')
    expect(whole).not.toHaveBeenCalled()
  })

  it('says why a whole text could not be read, and stays as it was', async () => {
    const whole = () => Promise.reject(new EngineError('not_found', 'That record no longer exists.'))
    const wrapper = mount(WholeText, { props: { text: CUT, cut: true, whole } })
    await toggle(wrapper).trigger('click')
    await flushPromises()
    expect(toasts.map((shown) => shown.title)).toEqual(['That record no longer exists.'])
    expect(body(wrapper)).toBe(CUT)
    expect(wrapper.get('[data-whole-text]').attributes('data-state')).toBe('closed')
  })
})
