import { computed, reactive, ref, watch, type Ref, type WatchSource } from 'vue'
import { useRoute, useRouter } from 'vue-router'
import type { Density } from '../theme/lookAndFeel'
import { readPreference, writePreference } from '../storage/storage'
import { writeQuery } from '../route/routeState'
import { toggleOrdering, sortDirection as directionOf } from './sorting'

export interface DataTableOptions {
  id?: string
  pageSizes?: number[]
  pageSize?: number
  ordering?: string
  hidden?: string[]
  url?: boolean | string
}

const isTextList = (value: unknown): boolean => Array.isArray(value) && value.every((v) => typeof v === 'string')

function positiveInt(text: unknown): number | null {
  const raw = Array.isArray(text) ? text[0] : text
  if (typeof raw !== 'string' || !/^\d+$/.test(raw)) return null
  const n = Number(raw)
  return n > 0 ? n : null
}

/**
 * The state of one table: paging, ordering, hidden columns, density and the
 * selection; page, size and ordering optionally mirrored into the address.
 */
export function useDataTable(options: DataTableOptions = {}) {
  const pageSizes = options.pageSizes ?? [25, 50, 100, 200]
  const defaultSize = options.pageSize ?? 50
  const defaultOrdering = options.ordering ?? ''
  const defaultHidden = options.hidden ?? []
  const storageKey = options.id ? `table.${options.id}.hidden` : null
  const prefix = typeof options.url === 'string' ? options.url : ''
  const bound = options.url !== undefined && options.url !== false
  const route = bound ? useRoute() : null
  const router = bound ? useRouter() : null

  const localPage = ref(1)
  const localSize = ref(defaultSize)
  const localOrdering = ref(defaultOrdering)

  function addressed<T>(key: string, local: Ref<T>, read: (raw: unknown) => T, fallback: T) {
    return computed<T>({
      get: () => (route ? read(route.query[prefix + key]) : local.value),
      set: (value) => {
        if (router) writeQuery(router, { [prefix + key]: value === fallback ? null : String(value) })
        else local.value = value
      },
    })
  }
  const page = addressed('page', localPage, (raw) => positiveInt(raw) ?? 1, 1)
  const pageSize = addressed('page_size', localSize, (raw) => positiveInt(raw) ?? defaultSize, defaultSize)
  const ordering = addressed(
    'ordering',
    localOrdering,
    (raw) => {
      const text = Array.isArray(raw) ? raw[0] : raw
      return typeof text === 'string' ? text : defaultOrdering
    },
    defaultOrdering,
  )

  const hiddenColumns = ref<string[]>(storageKey ? readPreference<string[]>(storageKey, [...defaultHidden], isTextList) : [...defaultHidden])
  const storeHidden = () => storageKey && writePreference(storageKey, hiddenColumns.value)
  const density = ref<Density | null>(null)
  const selected = reactive(new Set<string>())
  const selectedIds = computed(() => [...selected])

  const params = computed(() => ({
    page: page.value,
    page_size: pageSize.value,
    ...(ordering.value ? { ordering: ordering.value } : {}),
  }))

  function toggleSort(key: string): void {
    ordering.value = toggleOrdering(ordering.value, key, defaultOrdering)
    page.value = 1
  }
  function toggleRow(key: string, state?: boolean): void {
    const on = state ?? !selected.has(key)
    if (on) selected.add(key)
    else selected.delete(key)
  }
  function setRows(keys: readonly string[], state: boolean): void {
    for (const key of keys) toggleRow(key, state)
  }
  function resetPageOn(source: WatchSource<unknown>): void {
    watch(
      () => JSON.stringify(typeof source === 'function' ? source() : (source as Ref<unknown>).value),
      () => (page.value = 1),
    )
  }

  return reactive({
    id: options.id ?? '',
    page,
    pageSize,
    pageSizes,
    ordering,
    defaultOrdering,
    params,
    hiddenColumns,
    density,
    selected,
    selectedIds,
    isColumnVisible: (id: string) => !hiddenColumns.value.includes(id),
    setColumnVisible(id: string, visible: boolean): void {
      const rest = hiddenColumns.value.filter((c) => c !== id)
      hiddenColumns.value = visible ? rest : [...rest, id]
      storeHidden()
    },
    resetColumns(): void {
      hiddenColumns.value = [...defaultHidden]
      storeHidden()
    },
    sortDirection: (key: string) => directionOf(ordering.value, key),
    toggleSort,
    isSelected: (key: string) => selected.has(key),
    toggleRow,
    setRows,
    clearSelection: () => selected.clear(),
    resetPage: () => (page.value = 1),
    resetPageOn,
  })
}

export type DataTableState = ReturnType<typeof useDataTable>
