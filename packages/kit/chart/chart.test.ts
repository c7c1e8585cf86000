import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { kitTestSetup } from '../testing/setup'
import DeltaBadge from './DeltaBadge.vue'
import KpiCard from './KpiCard.vue'
import SparkLine from './SparkLine.vue'

beforeEach(() => kitTestSetup())
afterEach(() => {
  vi.unstubAllGlobals()
  document.documentElement.removeAttribute('data-motion')
})

/** A size watcher that reports every watched element as `height` pixels tall. */
function roomOf(height: number): void {
  vi.stubGlobal(
    'ResizeObserver',
    class {
      constructor(private readonly report: () => void) {}
      observe(el: Element): void {
        Object.defineProperty(el, 'clientHeight', { value: height, configurable: true })
        this.report()
      }
      unobserve(): void {}
      disconnect(): void {}
    },
  )
}

describe('DeltaBadge', () => {
  it.each([
    [20, false, 'up', 'good', 'Up +20%'],
    [-4, true, 'down', 'good', 'Down \u22124%'],
    [0.04, false, 'flat', 'neutral', 'No change'],
    [null, false, 'flat', 'neutral', 'No change'],
  ])('%j (inverse %s) goes %s in the %s colour, named %j', (value, inverse, direction, tone, name) => {
    const wrapper = mount(DeltaBadge, { props: { value, inverse } })
    expect(wrapper.attributes()).toMatchObject({ 'data-direction': direction, 'data-tone': tone, 'aria-label': name })
  })

  it('adds the suffix to its name', () => {
    expect(mount(DeltaBadge, { props: { value: 2.5, points: true, suffix: 'vs last week' } }).attributes('aria-label')).toBe(
      'Up +2.5 pp vs last week',
    )
  })
})

describe('KpiCard', () => {
  it.each([
    [{ value: 120, previous: 100 }, '120', '+20%'],
    [{ value: 5, previous: 0 }, '5', '—'],
    [{ value: 62.5, previous: 60, points: true, format: 'percent' as const }, '62.5%', '+2.5 pp'],
  ])('%j shows %s and change %s', (props, value, change) => {
    const wrapper = mount(KpiCard, { props: { label: 'Leads', ...props } })
    expect(wrapper.get('.kpi-value').text()).toBe(value)
    expect(wrapper.get('.ui-delta__pill').text()).toBe(change)
  })

  it('shows a dash for no value, no badge without previous, and skeletons while loading', () => {
    const empty = mount(KpiCard, { props: { label: 'Calls', value: '' } })
    expect(empty.get('.kpi-value').text()).toBe('—')
    expect(empty.find('.ui-delta').exists()).toBe(false)
    const loading = mount(KpiCard, { props: { label: 'Calls', value: 3, loading: true } })
    expect(loading.findAll('.ui-skeleton')).toHaveLength(2)
    expect(loading.find('.kpi-value').exists()).toBe(false)
  })

  it('titles compact money with the full amount', () => {
    const wrapper = mount(KpiCard, { props: { label: 'Revenue', value: 12_500_000, format: 'money', compact: true } })
    expect(wrapper.get('.kpi-value').text()).toBe('12.5M UZS')
    expect(wrapper.get('.kpi-value').attributes('title')).toBe('12,500,000 UZS')
  })
})

describe('KpiCard sparkline and motion', () => {
  it.each([
    [80, true],
    [40, false],
  ])('with %dpx spare above its foot draws the fluid sparkline: %s', async (height, fluid) => {
    roomOf(height)
    const wrapper = mount(KpiCard, { props: { label: 'Calls', value: 3, spark: [1, 4, 2] } })
    await flushPromises()
    expect(wrapper.find('.ui-kpi__spark-fluid').exists()).toBe(fluid)
    expect(wrapper.find('.ui-kpi__foot .ui-kpi__spark').exists()).toBe(!fluid)
  })

  it('draws no sparkline for a single value', async () => {
    roomOf(80)
    const wrapper = mount(KpiCard, { props: { label: 'Calls', value: 3, spark: [1] } })
    await flushPromises()
    expect(wrapper.find('svg.ui-spark').exists()).toBe(false)
  })

  it('jumps to a new value at once under reduced motion', async () => {
    document.documentElement.setAttribute('data-motion', 'reduced')
    const wrapper = mount(KpiCard, { props: { label: 'Calls', value: 3 } })
    await wrapper.setProps({ value: 1250 })
    expect(wrapper.get('.kpi-value').text()).toBe('1,250')
  })
})

describe('SparkLine', () => {
  it('draws nothing for a single value and is an image only when named', () => {
    expect(
      mount(SparkLine, { props: { data: [3] } })
        .find('svg')
        .exists(),
    ).toBe(false)
    expect(mount(SparkLine, { props: { data: [1, 2], label: 'Trend' } }).attributes('role')).toBe('img')
    expect(mount(SparkLine, { props: { data: [1, 2] } }).attributes('aria-hidden')).toBe('true')
  })
})
