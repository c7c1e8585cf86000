import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import { kitTestSetup } from '../testing/setup'
import ChartCard from './ChartCard.vue'
import CartesianChart from './CartesianChart.vue'
import EChart from './EChart.vue'
import KpiStrip from './KpiStrip.vue'
import { csvPayload, dataUrlBlob, skeletonBarHeights } from './cardExport'
import { injectChartExport } from './exportContext'
import { axisValueLabel, buildCartesianOption, formatChartValue, tooltipContent, withAlpha, type CartesianInput } from './options'
import { readChartPalette, readSixColours, SIX_COLOURS_FALLBACK, type ChartPalette } from './palette'
import type * as CsvModule from '../table/csv'

const downloads = vi.hoisted(() => [] as { name: string; data: string | Blob }[])
vi.mock('../table/csv', async (original) => ({
  ...(await original<typeof CsvModule>()),
  downloadFile: (name: string, data: string | Blob) => downloads.push({ name, data }),
}))

beforeEach(async () => {
  downloads.length = 0
  await kitTestSetup()
})
afterEach(() => {
  document.body.innerHTML = ''
  document.documentElement.removeAttribute('data-motion')
})

const palette: ChartPalette = {
  text: '#201e1d',
  muted: '#6b645c',
  subtle: '#958d83',
  border: '#e9e2d8',
  surface: '#fffdfa',
  surface2: '#f6f1ea',
  primary: '#c8632a',
  success: '#1d754c',
  warning: '#d3a329',
  danger: '#af3d34',
  info: '#3577ab',
  font: 'Figtree',
  dark: false,
  series: ['#s1', '#s3', '#s4', '#s5', '#s6', '#s2', '#s7', '#s8'],
  comparison: '#s8',
}

type Option = Record<string, unknown> & { series: Record<string, unknown>[] }
const build = (input: Partial<CartesianInput>, reducedMotion = false) =>
  buildCartesianOption(
    { kind: 'line', categories: ['a', 'b', 'c'], series: [{ name: 'Calls', data: [1, null, '3'] }], ...input },
    { palette, lang: 'en', reducedMotion },
  ) as Option

describe('cartesian option set', () => {
  it('turns values into numbers, keeping gaps, and skips no series', () => {
    const option = build({
      series: [
        { name: 'A', data: [1, '', 'x'] },
        { name: 'B', data: ['2.5'] },
      ],
    })
    expect(option.series.map((s) => s.data)).toEqual([
      [1, null, null],
      [2.5, null, null],
    ])
    expect(option.series.map((s) => s.color)).toEqual(['#s1', '#s3'])
  })

  it('wraps series colours after eight and keeps a colour given by the page', () => {
    const series = Array.from({ length: 9 }, (_, i) => ({ name: `S${i}`, data: [i], color: i === 1 ? 'tomato' : undefined }))
    const colours = build({ series }).series.map((s) => s.color)
    expect(colours[1]).toBe('tomato')
    expect(colours[8]).toBe('#s1')
  })

  it.each([
    ['a few points', 3, false, true],
    ['more than 1000 points', 1001, false, false],
    ['reduced motion', 3, true, false],
  ])('animates with %s: %s', (_, n, reduced, animated) => {
    const categories = Array.from({ length: n }, (_, i) => String(i))
    const option = build({ categories, series: [{ name: 'A', data: categories.map(Number) }] }, reduced)
    expect(option.animation).toBe(animated)
  })

  it.each([
    [undefined, 1, false],
    [undefined, 2, true],
    [true, 1, true],
    [false, 2, false],
  ])('legend %s with %d series shows %s, leaving room at the top', (legend, count, shown) => {
    const series = Array.from({ length: count }, (_, i) => ({ name: `S${i}`, data: [1] }))
    const option = build({ legend, series })
    expect((option.legend as { show: boolean }).show).toBe(shown)
    expect((option.grid as { top: number }).top).toBe(shown ? 40 : 14)
  })

  it('fixes the value axis from zero to yMax in quarters, at least one for whole numbers', () => {
    expect(build({ yMax: 100 }).yAxis).toMatchObject({ min: 0, max: 100, interval: 25 })
    expect(build({ yMax: 2, integer: true }).yAxis).toMatchObject({ min: 0, max: 2, interval: 1, minInterval: 1 })
    expect(build({ yMax: 0 }).yAxis).not.toHaveProperty('max')
  })

  it('lays bars on their side with categories from the top and rounded right ends', () => {
    const option = build({ kind: 'bar', horizontal: true })
    expect(option.yAxis).toMatchObject({ type: 'category', inverse: true, boundaryGap: true })
    expect(option.xAxis).toMatchObject({ type: 'value' })
    expect(option.series[0]).toMatchObject({ type: 'bar', barMaxWidth: 24, itemStyle: { borderRadius: [0, 4, 4, 0] } })
  })

  it('draws areas with a fading gradient and points only on short series', () => {
    const area = build({ kind: 'area', smooth: true, series: [{ name: 'A', data: [1, null, 3], color: '#c8632a' }] }).series[0]
    expect(area).toMatchObject({ smooth: 0.3, showSymbol: true, connectNulls: false })
    expect(area?.areaStyle).toMatchObject({
      color: {
        colorStops: [
          { offset: 0, color: 'rgba(200, 99, 42, 0.18)' },
          { offset: 1, color: 'rgba(200, 99, 42, 0.01)' },
        ],
      },
    })
    const long = build({ series: [{ name: 'A', data: [1, 2, 3] }] }).series[0]
    expect(long).toMatchObject({ smooth: false, showSymbol: false })
    expect(long).not.toHaveProperty('areaStyle')
  })

  it('writes days on the category axis in the short day form', () => {
    const option = build({ categories: ['2026-12-08'], xFormat: 'day', series: [{ name: 'A', data: [1] }] })
    expect((option.xAxis as { data: string[] }).data).toEqual(['8 Dec'])
  })

  it('builds an escaped tooltip from the series present at the point', () => {
    const option = build({
      categories: ['Mon'],
      series: [
        { name: 'B<b>', data: [2] },
        { name: 'Gap', data: [null] },
      ],
    })
    const formatter = (option.tooltip as { formatter: (p: unknown) => string }).formatter
    const html = formatter([
      { seriesName: 'B<b>', seriesIndex: 0, value: 1234.56, dataIndex: 0 },
      { seriesName: 'Gap', seriesIndex: 1, value: null, dataIndex: 0 },
    ])
    expect(html).toContain('B&lt;b&gt;')
    expect(html).toContain('1,234.6')
    expect(html).not.toContain('Gap')
    expect(html).toContain('Mon')
  })
})

describe('chart helpers', () => {
  it.each([
    [null, 'number', '—'],
    [1234.56, 'number', '1,234.6'],
    [12.345, 'percent', '12.3%'],
    [1500000, 'money', '1,500,000 UZS'],
    [25000, 'compact', '25K'],
  ] as const)('formats %j as %s: %s', (value, format, text) => {
    expect(formatChartValue(value, format, 'en')).toBe(text)
  })

  it('labels the value axis compactly from 10,000', () => {
    expect([axisValueLabel(9999.5, 'en'), axisValueLabel(12000, 'en'), axisValueLabel(-15000, 'en')]).toEqual(['9,999.5', '12K', '\u221215K'])
  })

  it('makes translucent colours from hex and rgb, and leaves others whole', () => {
    expect(withAlpha('#c8632a', 0.18)).toBe('rgba(200, 99, 42, 0.18)')
    expect(withAlpha('#fff', 0.5)).toBe('rgba(255, 255, 255, 0.5)')
    expect(withAlpha('rgb(1, 2, 3)', 0.1)).toBe('rgba(1, 2, 3, 0.1)')
    expect(withAlpha('oklch(0.5 0.1 30)', 0.1)).toBe('oklch(0.5 0.1 30)')
  })

  it('escapes the tooltip rows and keeps the category first', () => {
    const html = tooltipContent('A & B', [{ name: "O'Neil", color: '#fff', value: '3' }])
    expect(html).toContain('A &amp; B')
    expect(html).toContain('O&#39;Neil')
  })

  it('stands twelve skeleton bars at the given heights', () => {
    expect(skeletonBarHeights()).toEqual([67, 44, 81, 58, 35, 72, 49, 86, 63, 40, 77, 54])
  })

  it('reads a data address into a file, and refuses anything else', () => {
    expect(dataUrlBlob('data:image/png;base64,iVBORw==')?.type).toBe('image/png')
    expect(dataUrlBlob('not a picture')).toBeNull()
    expect(dataUrlBlob('data:image/png;base64,@@@')).toBeNull()
  })
})

describe('palette readers', () => {
  it('read the series in their chart order and the six colours in theirs, with fallbacks for unset tokens', () => {
    const el = document.createElement('div')
    el.setAttribute('data-theme', 'dark')
    for (let n = 1; n <= 8; n++) el.style.setProperty(`--c-chart-${n}`, `#00000${n}`)
    document.body.appendChild(el)
    const palette = readChartPalette(el)
    expect(palette.series).toEqual(['#000001', '#000003', '#000004', '#000005', '#000006', '#000002', '#000007', '#000008'])
    expect(palette.comparison).toBe('#000008')
    expect(palette.dark).toBe(true)
    expect(readSixColours(el)).toEqual(['#000001', '#000002', '#000006', '#000004', '#000007', '#000008'])
    expect(readSixColours(document.createElement('div'))).toEqual(SIX_COLOURS_FALLBACK)
  })
})

describe('ChartCard', () => {
  const FakeChart = defineComponent({
    setup() {
      injectChartExport()?.register((background) => `data:image/png;base64,${btoa(background)}`)
      return () => h('div', { class: 'fake-chart' })
    },
  })
  const card = (props: Record<string, unknown> = {}) =>
    mount(ChartCard, { props: { title: 'Leads: 12/08', ...props }, slots: { default: () => h(FakeChart) }, attachTo: document.body })
  const settle = async () => {
    await flushPromises()
    await new Promise((resolve) => setTimeout(resolve, 0))
    await flushPromises()
  }
  const openMenu = async (wrapper: ReturnType<typeof card>) => {
    await import('../overlay/UiMenuPanel.vue')
    await wrapper.get('button[aria-label="Chart actions"]').trigger('click')
    await settle()
    return [...document.querySelectorAll<HTMLElement>('[role="menuitem"]')]
  }

  // The first load of the headless menu library is slow on a busy machine.
  it('offers PNG, and CSV only with a payload', { timeout: 30_000 }, async () => {
    const plain = card()
    expect((await openMenu(plain)).map((i) => i.textContent?.trim())).toEqual(['Download PNG'])
    plain.unmount()
    const withCsv = card({ csv: csvPayload('x', [], []) })
    expect((await openMenu(withCsv)).map((i) => i.textContent?.trim())).toEqual(['Download PNG', 'Download CSV'])
    withCsv.unmount()
  })

  it('downloads the registered picture under the cleaned title, and the CSV under its file name', async () => {
    const csv = vi.fn(() => csvPayload('leads/week', [{ key: 'n', label: 'Name' }], [{ n: '=1+1' }]))
    const wrapper = card({ csv })
    ;(await openMenu(wrapper))[0]?.click()
    await settle()
    ;(await openMenu(wrapper))[1]?.click()
    await settle()
    expect(downloads.map((d) => d.name)).toEqual(['Leads- 12-08.png', 'leads-week.csv'])
    expect((downloads[0]?.data as Blob).type).toBe('image/png')
    expect(downloads[1]?.data).toBe("\ufeffName\r\n'=1+1\r\n")
    wrapper.unmount()
  })

  it.each([
    ['loading', { loading: true }, false],
    ['empty', { empty: true }, false],
    ['with content', {}, true],
  ])('%s: chart actions %s', (_, props, actions) => {
    const wrapper = card(props)
    expect(wrapper.find('button[aria-label="Chart actions"]').exists()).toBe(actions)
    expect(wrapper.find('.fake-chart').exists()).toBe(actions)
  })

  it('shows the empty text, and the busy mark while loading', () => {
    expect(card({ empty: true }).text()).toContain('No data for this period')
    expect(card({ empty: true, emptyText: 'No calls yet' }).text()).toContain('No calls yet')
    expect(card({ loading: true }).attributes('aria-busy')).toBe('true')
  })
})

describe('CartesianChart', () => {
  it('is an image named by its label at its height, and draws nothing without a canvas', async () => {
    const wrapper = mount(CartesianChart, {
      props: { kind: 'bar', categories: ['a'], series: [{ name: 'A', data: [1] }], label: 'Calls per day', height: 180 },
    })
    await flushPromises()
    const box = wrapper.get('[role="img"]')
    expect(box.attributes('aria-label')).toBe('Calls per day')
    expect(box.attributes('style')).toContain('height: 180px')
    expect(box.find('canvas').exists()).toBe(false)
  })

  it('reads its colours again when the theme or the brand changes', async () => {
    const wrapper = mount(CartesianChart, {
      props: { kind: 'line', categories: ['a', 'b'], series: [{ name: 'A', data: [1, 2] }] },
      attachTo: document.body,
    })
    const own = wrapper.element as HTMLElement
    own.style.setProperty('--c-chart-1', '#c8632a')
    await flushPromises()
    const colour = () => (wrapper.findComponent(EChart).props('option') as { series: { color: string }[] }).series[0]?.color
    own.style.setProperty('--c-chart-1', '#1d754c')
    await flushPromises()
    // Nothing told the chart yet: the palette is not read on every render.
    const before = colour()
    document.documentElement.setAttribute('data-brand', 'leaf')
    await new Promise((resolve) => setTimeout(resolve, 0))
    await flushPromises()
    expect(before).not.toBe('#1d754c')
    expect(colour()).toBe('#1d754c')
    wrapper.unmount()
    document.documentElement.removeAttribute('data-brand')
  })

  it('draws an empty series list without failing', async () => {
    const wrapper = mount(CartesianChart, { props: { kind: 'line' } })
    await flushPromises()
    expect(wrapper.get('[role="img"]').attributes('aria-label')).toBe('Chart')
  })
})

describe('KpiStrip', () => {
  it.each([
    [{ items: [] }, '4'],
    [{ items: [{ label: 'A' }, { label: 'B' }, { label: 'C' }] }, '3'],
    [{ items: [{ label: 'A' }], columns: 9 }, '5'],
    [{ items: [{ label: 'A' }], columns: 0 }, '1'],
  ])('%j lays out %s columns', (props, columns) => {
    expect(mount(KpiStrip, { props }).attributes('data-columns')).toBe(columns)
  })

  it('carries its phone layout, grid by default', () => {
    expect(mount(KpiStrip, { props: {} }).attributes('data-phone')).toBe('grid')
    expect(mount(KpiStrip, { props: { phone: 'line' } }).attributes('data-phone')).toBe('line')
  })

  it('shows every card loading while the strip loads', () => {
    const wrapper = mount(KpiStrip, {
      props: {
        items: [
          { label: 'A', value: 1 },
          { label: 'B', value: 2 },
        ],
        loading: true,
      },
    })
    expect(wrapper.findAll('.ui-skeleton')).toHaveLength(4)
  })
})
