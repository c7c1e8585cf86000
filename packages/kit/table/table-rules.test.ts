import { beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick, ref } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import { createMemoryHistory, createRouter } from 'vue-router'
import { csvCell, downloadFile, safeFileName, toCsv } from './csv'
import { pageRange, pageCount, rangeKeys, sortDirection, toggleOrdering } from './sorting'
import { useDataTable } from './useDataTable'
import { useDelayedFlag } from './useDelayedFlag'
import { kitTestSetup } from '../testing/setup'

beforeEach(async () => {
  await kitTestSetup()
  localStorage.clear()
})

describe('CSV cells', () => {
  it.each([
    ['=SUM(A1)', "'=SUM(A1)"],
    ['-5', '-5'],
    ['+3.5', '+3.5'],
    ['-x', "'-x"],
    ['@home', "'@home"],
    ['\tx', "'\tx"],
    ['a,"b"', '"a,""b"""'],
    ['two\nlines', '"two\nlines"'],
    [null, ''],
    [undefined, ''],
    [12.5, '12.5'],
    [new Date('2026-12-08T11:53:00Z'), '2026-12-08T11:53:00.000Z'],
  ])('%j is written %j', (value, text) => {
    expect(csvCell(value)).toBe(text)
  })

  it('guards before quoting, and quotes on the chosen delimiter', () => {
    expect(csvCell('=a;b', ';')).toBe('"\'=a;b"')
    expect(csvCell('a,b', ';')).toBe('a,b')
  })

  it('writes a BOM, the labels, and CR LF after every line', () => {
    const columns = [
      { key: 'name', label: 'Name' },
      { key: 'phone', label: 'Phone', value: (r: { phone: string }) => r.phone.replace('+', '') },
    ]
    const rows = [{ name: 'Ali', phone: '+998901234567' }]
    expect(toCsv(columns, rows)).toBe('\ufeffName,Phone\r\nAli,998901234567\r\n')
    expect(toCsv(columns, [], { bom: false, delimiter: ';' })).toBe('Name;Phone\r\n')
  })

  it.each([
    ['Leads: 12/08', 'csv', 'Leads- 12-08.csv'],
    ['', 'csv', 'export.csv'],
    ['  a  b ', '.png', 'a b.png'],
    ['a?*<>b', 'csv', 'a-b.csv'],
  ])('file name %j with %s is %j', (name, extension, file) => {
    expect(safeFileName(name, extension)).toBe(file)
  })

  it('downloads through a temporary link and releases the address a second later', () => {
    vi.useFakeTimers()
    const create = vi.spyOn(URL, 'createObjectURL').mockReturnValue('blob:x')
    const revoke = vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => undefined)
    const click = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      expect(this.download).toBe('a.csv')
    })
    downloadFile('a.csv', 'x')
    expect((create.mock.calls[0]?.[0] as Blob).type).toBe('text/csv;charset=utf-8')
    expect(click).toHaveBeenCalledOnce()
    vi.advanceTimersByTime(999)
    expect(revoke).not.toHaveBeenCalled()
    vi.advanceTimersByTime(1)
    expect(revoke).toHaveBeenCalledWith('blob:x')
    vi.useRealTimers()
  })
})

describe('sorting cycle', () => {
  it.each([
    ['-created_at', 'created_at', '-created_at', 'created_at'],
    ['created_at', 'created_at', '-created_at', '-created_at'],
    ['-created_at', 'name', '-created_at', 'name'],
    ['name', 'name', '-created_at', '-name'],
    ['-name', 'name', '-created_at', '-created_at'],
    ['', 'name', '', 'name'],
    ['-name', 'name', '', ''],
  ])('from %j clicking %s (default %j) gives %j', (current, key, fallback, next) => {
    expect(toggleOrdering(current, key, fallback)).toBe(next)
  })

  it('reads only the first key for the header', () => {
    expect(sortDirection('-score,name', 'score')).toBe('desc')
    expect(sortDirection('-score,name', 'name')).toBeNull()
  })
})

describe('paging and ranges', () => {
  it.each([
    [1, 25, 0, 1, 0, 0],
    [2, 25, 26, 2, 26, 26],
    [1, 50, 120, 3, 1, 50],
  ])('page %d of size %d over %d: %d pages, %d–%d', (page, size, total, pages, from, to) => {
    expect(pageCount(total, size)).toBe(pages)
    expect(pageRange(page, size, total)).toEqual({ from, to })
  })

  it('takes every row between anchor and click in either direction', () => {
    const keys = ['1', '2', '3', '4', '5']
    expect(rangeKeys(keys, '4', '2')).toEqual(['2', '3', '4'])
    expect(rangeKeys(keys, '9', '2')).toBeNull()
  })
})

function withState(options: Parameters<typeof useDataTable>[0], router?: ReturnType<typeof createRouter>) {
  let state!: ReturnType<typeof useDataTable>
  const wrapper = mount(
    defineComponent(() => {
      state = useDataTable(options)
      return () => h('div')
    }),
    { global: { plugins: router ? [router] : [] } },
  )
  return { state, wrapper }
}

describe('useDataTable', () => {
  it('every toggle goes back to page 1 and params carry the ordering only when set', () => {
    const { state } = withState({ ordering: '' })
    state.page = 4
    expect(state.params).toEqual({ page: 4, page_size: 50 })
    state.toggleSort('name')
    expect(state.page).toBe(1)
    expect(state.params).toEqual({ page: 1, page_size: 50, ordering: 'name' })
  })

  it('keeps hidden columns in storage under the table id and ignores unreadable values', () => {
    localStorage.setItem('corvantis.table.crm.leads.hidden', JSON.stringify(['phone', 3]))
    const first = withState({ id: 'crm.leads', hidden: ['notes'] }).state
    expect(first.hiddenColumns).toEqual(['notes'])
    first.setColumnVisible('email', false)
    expect(JSON.parse(localStorage.getItem('corvantis.table.crm.leads.hidden') ?? '')).toEqual(['notes', 'email'])
    const second = withState({ id: 'crm.leads', hidden: ['notes'] }).state
    expect(second.isColumnVisible('email')).toBe(false)
    second.resetColumns()
    expect(JSON.parse(localStorage.getItem('corvantis.table.crm.leads.hidden') ?? '')).toEqual(['notes'])
  })

  it('selection survives paging and resetPageOn watches the filters', async () => {
    const filters = ref({ stage: 'new' })
    let state!: ReturnType<typeof useDataTable>
    mount(
      defineComponent(() => {
        state = useDataTable()
        state.resetPageOn(filters)
        return () => h('div')
      }),
    )
    state.setRows(['1', '2'], true)
    state.page = 3
    expect(state.selectedIds).toEqual(['1', '2'])
    filters.value = { stage: 'won' }
    await nextTick()
    expect(state.page).toBe(1)
  })

  it('mirrors page, size and ordering into the address with a prefix, dropping defaults', async () => {
    const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)', component: { render: () => null } }] })
    await router.push('/leads?l.page=x&l.page_size=100')
    const { state } = withState({ url: 'l.', ordering: '-created_at' }, router)
    expect(state.page).toBe(1)
    expect(state.pageSize).toBe(100)
    state.toggleSort('name')
    await flushPromises()
    expect(router.currentRoute.value.query).toEqual({ 'l.page_size': '100', 'l.ordering': 'name' })
  })
})

describe('useDelayedFlag', () => {
  it('shows after 150ms and stays at least 300ms', async () => {
    vi.useFakeTimers()
    const loading = ref(false)
    let shown!: ReturnType<typeof useDelayedFlag>
    mount(
      defineComponent(() => {
        shown = useDelayedFlag(loading)
        return () => h('div')
      }),
    )
    loading.value = true
    await nextTick()
    vi.advanceTimersByTime(100)
    loading.value = false
    await nextTick()
    vi.advanceTimersByTime(500)
    expect(shown.value).toBe(false)
    loading.value = true
    await nextTick()
    vi.advanceTimersByTime(150)
    expect(shown.value).toBe(true)
    loading.value = false
    await nextTick()
    vi.advanceTimersByTime(299)
    expect(shown.value).toBe(true)
    vi.advanceTimersByTime(1)
    expect(shown.value).toBe(false)
    vi.useRealTimers()
  })
})
