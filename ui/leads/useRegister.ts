import { computed, type ComputedRef, type WritableComputedRef } from 'vue'
import type { UseQueryReturnType } from '@tanstack/vue-query'
import { codecs, useDataTable, useRouteState, useRouteStates, type DataTableState } from '@kit'
import { useCrmStore } from '../api/crm'
import type { Lead, LeadPage, Stage } from '../api/types'
import {
  SILENT_LIMIT,
  VIEW_RULES,
  anyFilterOn,
  registerArgs,
  shownFilters,
  silentLeads,
  viewsFor,
  type FilterContext,
  type RegisterFilters,
  type View,
} from './register'
import { useRegisterPage } from './queries'

export const DEFAULT_ORDERING = '-created_at'

export interface Register {
  view: WritableComputedRef<View>
  views: ComputedRef<View[]>
  filters: {
    q: WritableComputedRef<string>
    stages: WritableComputedRef<string[]>
    course: WritableComputedRef<number | null>
    source: WritableComputedRef<number | null>
    owner: WritableComputedRef<string>
    temp: WritableComputedRef<string>
    tag: WritableComputedRef<string>
  }
  viewStages: ComputedRef<Stage[]>
  shown: ComputedRef<ReturnType<typeof shownFilters>>
  filterOn: ComputedRef<boolean>
  table: DataTableState
  rows: ComputedRef<Lead[]>
  total: ComputedRef<number | undefined>
  query: UseQueryReturnType<LeadPage, Error>
  chooseView: (next: View) => void
  /** The search kept, every other filter cleared, in all open leads. */
  searchAllOpen: () => void
  clearFilters: () => void
  showAllOpen: () => void
}

/** The register's address state, its `leads.list` query and the rows the table shows. */
export function useRegister(): Register {
  const crm = useCrmStore()
  const views = computed(() => viewsFor(crm.isAdmin))
  const view = useRouteState('view', codecs.enum(views.value, crm.isAdmin ? 'open' : 'mine'))
  const filters = useRouteStates({
    q: codecs.string(),
    stages: codecs.list(),
    course: codecs.optionalNumber(),
    source: codecs.optionalNumber(),
    owner: codecs.string(),
    temp: codecs.string(),
    tag: codecs.string(),
  })
  const table = useDataTable({
    id: 'crm.leads',
    pageSizes: [25, 50, 100],
    pageSize: 25,
    ordering: DEFAULT_ORDERING,
    hidden: ['course', 'created_at', 'last_contact_at'],
    url: true,
  })

  const viewStages = computed(() => {
    const kind = VIEW_RULES[view.value].kind
    return crm.stages.filter((stage) => kind === null || stage.kind === kind)
  })
  const context = computed<FilterContext>(() => ({
    view: view.value,
    isAdmin: crm.isAdmin,
    userId: crm.user?.id ?? null,
    stagesOfKind: viewStages.value.length,
  }))
  const current = computed<RegisterFilters>(() => ({
    q: filters.q.value,
    stages: filters.stages.value,
    course: filters.course.value,
    source: filters.source.value,
    owner: filters.owner.value,
    temp: filters.temp.value,
    tag: filters.tag.value,
  }))
  const shown = computed(() => shownFilters(context.value))
  const filterOn = computed(() => anyFilterOn(current.value, context.value))
  const args = computed(() => registerArgs(current.value, context.value))
  const silent = computed(() => view.value === 'silent')
  table.resetPageOn(() => [view.value, args.value])

  // The silent view is one read of 500 leads paged here; the others page in the engine.
  const pageArgs = computed(() =>
    silent.value
      ? { sort: 'last_contact_at', limit: SILENT_LIMIT, offset: 0 }
      : { sort: table.ordering || DEFAULT_ORDERING, limit: table.pageSize, offset: (table.page - 1) * table.pageSize },
  )
  const query = useRegisterPage(args, pageArgs)

  const silentRows = computed(() => (silent.value ? silentLeads(query.data.value?.items ?? [], table.ordering, DEFAULT_ORDERING, Date.now()) : []))
  const rows = computed(() => {
    if (!silent.value) return query.data.value?.items ?? []
    const start = (table.page - 1) * table.pageSize
    return silentRows.value.slice(start, start + table.pageSize)
  })
  const total = computed(() => {
    if (!query.data.value) return undefined
    return silent.value ? silentRows.value.length : query.data.value.total
  })

  function clearFilters(): void {
    filters.reset()
  }
  function chooseView(next: View): void {
    filters.stages.value = []
    view.value = next
  }
  function showAllOpen(): void {
    filters.reset()
    view.value = 'open'
  }
  function searchAllOpen(): void {
    const q = filters.q.value
    showAllOpen()
    filters.q.value = q
  }

  return {
    view,
    views,
    filters,
    viewStages,
    shown,
    filterOn,
    table,
    rows,
    total,
    query,
    chooseView,
    clearFilters,
    showAllOpen,
    searchAllOpen,
  }
}
