import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick, ref } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import { kitTestSetup } from '../testing/setup'
import DataTable from './DataTable.vue'
import { useDataTable } from './useDataTable'
import type { TableColumn } from './types'

interface Lead {
  id: number
  name: string
  score: number | null
}
const columns: TableColumn<Lead>[] = [
  { id: 'name', header: 'Name', sortable: true },
  { id: 'score', header: 'Score', numeric: true, sortable: 'lead_score' },
]
const leads = (n: number): Lead[] => Array.from({ length: n }, (_, i) => ({ id: i + 1, name: `Lead ${i + 1}`, score: i % 3 ? i * 1000.5 : null }))

beforeEach(() => kitTestSetup())
afterEach(() => {
  vi.useRealTimers()
  document.body.innerHTML = ''
})

function mountTable(props: Record<string, unknown>, options = {}) {
  let state!: ReturnType<typeof useDataTable>
  const extra = ref<Record<string, unknown>>({})
  const Host = defineComponent(() => {
    state = useDataTable(options)
    return () => h(DataTable<Lead>, { state, columns, rowKey: 'id', hideToolbar: true, ...props, ...extra.value })
  })
  const wrapper = mount(Host, { attachTo: document.body })
  return { wrapper, state: () => state, extra }
}

describe('DataTable', () => {
  it('draws cells with the number format and a dash for missing values', () => {
    const { wrapper } = mountTable({ rows: leads(3) })
    const cells = wrapper
      .findAll('tbody tr')[1]
      ?.findAll('td')
      .map((td) => td.text())
    expect(cells).toEqual(['Lead 2', '1,000.5'])
    expect(wrapper.findAll('tbody tr')[0]?.find('.ui-table__none').text()).toBe('—')
  })

  it('header buttons cycle the ordering and announce it', async () => {
    const { wrapper, state } = mountTable({ rows: leads(3) }, { ordering: '-created_at' })
    const score = () => wrapper.findAll('th')[1]
    expect(score()?.attributes('aria-sort')).toBe('none')
    await score()?.get('button').trigger('click')
    expect(state().ordering).toBe('lead_score')
    expect(score()?.attributes('aria-sort')).toBe('ascending')
    await score()?.get('button').trigger('click')
    await score()?.get('button').trigger('click')
    expect(state().ordering).toBe('-created_at')
  })

  it('draws a long page virtually, and a short one whole', async () => {
    // The page has no layout here: give every element the first-measure size.
    vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(1024)
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(640)
    const long = mountTable({ rows: leads(200) })
    await flushPromises()
    await nextTick()
    const drawn = long.wrapper.findAll('tr[data-row]').length
    expect(drawn).toBeGreaterThan(0)
    expect(drawn).toBeLessThan(200)
    const short = mountTable({ rows: leads(60) })
    expect(short.wrapper.findAll('tr[data-row]')).toHaveLength(60)
  })

  it('selects ranges with Shift and clears them from the other end', async () => {
    const { wrapper, state } = mountTable({ rows: leads(12), selectable: true })
    const box = (i: number) => wrapper.findAll('tr[data-row]')[i]?.get('input')
    await box(2)?.trigger('click')
    await box(9)?.trigger('click', { shiftKey: true })
    expect(state().selectedIds.sort((a, b) => Number(a) - Number(b))).toEqual(['3', '4', '5', '6', '7', '8', '9', '10'])
    await box(2)?.trigger('click', { shiftKey: true })
    expect(state().selectedIds).toEqual([])
    const header = wrapper.get('thead input')
    await box(0)?.trigger('click')
    expect(header.attributes('aria-checked')).toBe('mixed')
  })

  it('moves between rows with the arrows, opens with Enter and toggles with Space', async () => {
    const { wrapper, state } = mountTable({ rows: leads(3), clickable: true, selectable: true })
    const rows = wrapper.findAll('tr[data-row]')
    ;(rows[0]?.element as HTMLElement).focus()
    await rows[0]?.trigger('keydown', { key: 'ArrowDown' })
    expect(document.activeElement).toBe(rows[1]?.element)
    await rows[1]?.trigger('keydown', { key: 'Enter' })
    await rows[1]?.trigger('keydown', { key: ' ' })
    const table = wrapper.findComponent(DataTable)
    expect(table.emitted('row-click')?.[0]?.[0]).toMatchObject({ id: 2 })
    expect(state().selectedIds).toEqual(['2'])
    await rows[1]?.get('input').trigger('keydown', { key: 'Enter' })
    expect(table.emitted('row-click')).toHaveLength(1)
  })

  it.each([
    [false, 'Nothing here yet', false],
    [true, 'Nothing matches these filters', true],
  ])('empty with filtered=%s says %j', async (filtered, title, button) => {
    const { wrapper } = mountTable({ rows: [], filtered })
    expect(wrapper.text()).toContain(title)
    expect(wrapper.find('.ui-table__empty button').exists()).toBe(button)
    if (button) {
      await wrapper.get('.ui-table__empty button').trigger('click')
      expect(wrapper.findComponent(DataTable).emitted('clear-filters')).toHaveLength(1)
    }
  })

  it('shows the error state without rows and keeps rows through a failed refresh', () => {
    expect(
      mountTable({ rows: [], error: new Error('x') })
        .wrapper.find('[role="alert"]')
        .exists(),
    ).toBe(true)
    const kept = mountTable({ rows: leads(2), error: new Error('x') }).wrapper
    expect(kept.findAll('tr[data-row]')).toHaveLength(2)
  })

  it('shows the skeleton only 150ms into a load', async () => {
    vi.useFakeTimers()
    const { wrapper } = mountTable({ rows: [], loading: true })
    expect(wrapper.findAll('.ui-table__skeleton')).toHaveLength(0)
    vi.advanceTimersByTime(150)
    await nextTick()
    expect(wrapper.findAll('.ui-table__skeleton')).toHaveLength(8)
  })

  it('pages: the range text and a page beyond the last moves back', async () => {
    const { wrapper, state, extra } = mountTable({ rows: leads(25), total: 26 }, { pageSize: 25 })
    state().page = 2
    await nextTick()
    expect(wrapper.get('.ui-table__range').text()).toBe('26–26 of 26')
    expect(wrapper.get('.ui-table__page').text()).toBe('Page 2 of 2')
    extra.value = { total: 20 }
    await flushPromises()
    expect(state().page).toBe(1)
  })
})
