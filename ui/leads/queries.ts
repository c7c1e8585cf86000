import { computed, toValue, type ComputedRef, type MaybeRefOrGetter } from 'vue'
import { keepPreviousData, useInfiniteQuery, useMutation, useQuery, useQueryClient, type QueryClient } from '@tanstack/vue-query'
import { useI18n } from '@kit'
import { useCrmStore } from '../api/crm'
import { engineApi } from '../api/engineApi'
import { messageOf } from '../api/messageOf'
import type { PanelActivity, PanelCall, PanelMessage } from '../api/leadRead'
import type { LeadFields, LeadFilters, NewLead } from '../api/records/leads'
import { type QueryGroup, queryKey, refresh as refreshQueries } from '../api/queries'
import { toast } from '../common/toast'
import { REFRESH_AFTER } from './components/leadPanel'
import type { StageMove } from './components/stageMove'

// Every read and write of the leads pages, the lead panel and the lead dialogs.
// A write names here the groups it makes stale, so whoever shows it reads again.

/** The words a lead's tags are offered from, the most used first. */
export function useLeadTags(options: { enabled?: MaybeRefOrGetter<boolean> } = {}) {
  return useQuery({
    queryKey: queryKey('tags'),
    queryFn: () => engineApi.leads.tags(),
    enabled: computed(() => toValue(options.enabled) ?? true),
  })
}

/** One page of the register, the last page shown while the next is read. */
export function useRegisterPage(args: MaybeRefOrGetter<LeadFilters>, pageArgs: MaybeRefOrGetter<LeadFilters>) {
  return useQuery({
    queryKey: queryKey('leads', 'register', args, pageArgs),
    queryFn: () => engineApi.leads.list({ ...toValue(args), ...toValue(pageArgs) }),
    placeholderData: keepPreviousData,
  })
}

/** How long an answer about a phone is reused rather than asked again. */
export const DUPLICATE_REUSE_MS = 10_000

const duplicatesQuery = (phone: MaybeRefOrGetter<string>) => ({
  queryKey: queryKey('leads', 'duplicates', phone),
  queryFn: () => engineApi.leads.duplicates(toValue(phone)),
  staleTime: DUPLICATE_REUSE_MS,
})

/** The leads already holding `phone`, asked once it is `complete`. */
export function useDuplicateLeads(phone: MaybeRefOrGetter<string>, complete: MaybeRefOrGetter<boolean>) {
  return useQuery({ ...duplicatesQuery(phone), enabled: computed(() => toValue(complete)) })
}

/** The same question asked now, or a fresh answer to it reused. */
export function fetchDuplicateLeads(queryClient: QueryClient, phone: string) {
  return queryClient.fetchQuery(duplicatesQuery(phone))
}

/** A lead created: the lists it joins read again before `onCreated` runs. */
export function useCreateLead(options: { onCreated: (lead: { id: number; full_name: string }) => void }) {
  const queryClient = useQueryClient()
  return useMutation({
    mutationFn: (lead: NewLead) => engineApi.leads.create(lead),
    onSuccess: ({ lead }) => {
      void refreshQueries(queryClient, REFRESH_AFTER.create)
      options.onCreated(lead)
    },
  })
}

/** The edit dialog's save; an empty patch is nothing to send. */
export function useSaveLead(options: { leadId: MaybeRefOrGetter<number>; onSaved: () => void }) {
  const queryClient = useQueryClient()
  return useMutation({
    mutationFn: async (patch: LeadFields) => (Object.keys(patch).length > 0 ? engineApi.leads.update(toValue(options.leadId), patch) : null),
    onSuccess: () => {
      options.onSaved()
      void refreshQueries(queryClient, REFRESH_AFTER.edit)
    },
  })
}

type ImportFields = Parameters<typeof engineApi.leads.import>[0]

/** The engine's check of an import's rows: duplicates and refusals, read again for every new set of rows. */
export function useImportCheck(rows: MaybeRefOrGetter<ImportFields>, enabled: MaybeRefOrGetter<boolean>) {
  return useQuery({
    queryKey: queryKey('leads', 'import-check', rows),
    queryFn: () => engineApi.leads.importPreview(toValue(rows).map((fields) => ({ ...fields }))),
    enabled: computed(() => toValue(enabled)),
    staleTime: 0,
  })
}

/** The caches an import can fill. */
const IMPORT_GROUPS: QueryGroup[] = ['leads', 'today', 'overview', 'calls-queue']

/** An import sent; `onDone` runs first, then the lists it filled read again. */
export function useImportLeads(options: { onDone: (reply: { created: number; skipped: number }) => void }) {
  const queryClient = useQueryClient()
  return useMutation({
    mutationFn: (leads: ImportFields) => engineApi.leads.import(leads.map((fields) => ({ ...fields }))),
    onSuccess: async (reply) => {
      options.onDone(reply)
      await refreshQueries(queryClient, IMPORT_GROUPS)
    },
  })
}

/** The caches a bulk change can touch, everywhere the leads are shown. */
const BULK_GROUPS: QueryGroup[] = ['leads', 'lead', 'today', 'overview', 'calls-queue', 'tags']

/**
 * The register's changes to the selected leads. Each hands the sentence of
 * what the engine changed to `done`, then refreshes every list the leads show in.
 */
export function useBulkChanges(options: { ids: MaybeRefOrGetter<number[]>; done: (text: string) => void }) {
  const { t } = useI18n()
  const queryClient = useQueryClient()
  const ids = () => toValue(options.ids)
  const done = async (text: string) => {
    options.done(text)
    await refreshQueries(queryClient, BULK_GROUPS)
  }
  const assign = useMutation({
    mutationFn: (owner: { id: number | null; name: string }) => engineApi.leads.assign(ids(), owner.id),
    onSuccess: (reply, owner) =>
      done(
        owner.id === null
          ? t('crm.leads.bulk.unassigned', { n: reply.changed })
          : t('crm.leads.bulk.assigned', { n: reply.changed, name: owner.name }),
      ),
  })
  const move = useMutation({
    mutationFn: (stage: { key: string; name: string }) => engineApi.leads.bulkMove(ids(), stage.key),
    onSuccess: (reply, stage) => done(t('crm.leads.bulk.moved', { n: reply.changed, stage: stage.name })),
  })
  const tag = useMutation({
    mutationFn: (text: string) => engineApi.leads.bulkTag(ids(), text),
    onSuccess: (reply, text) => done(t('crm.leads.bulk.tagged', { n: reply.changed, tag: text })),
  })
  const remove = useMutation({
    mutationFn: (leadIds: number[]) => engineApi.leads.remove(leadIds),
    onSuccess: (reply) => done(t('crm.leads.bulk.deleted', { n: reply.changed })),
  })
  return { assign, move, tag, remove }
}

/** A `leads.update` patch and the toast that reports it. */
export interface LeadPatch {
  patch: LeadFields
  done?: { title: string; id?: string }
  groups?: readonly QueryGroup[]
}

/**
 * Every change the lead panel makes to its lead. Each refreshes the cached
 * lead, the lead lists and whatever else the change shows up in; failures
 * reach the query cache's own error toast.
 */
export function useLeadChanges(options: { leadId: MaybeRefOrGetter<number> }) {
  const { t } = useI18n()
  const crm = useCrmStore()
  const queryClient = useQueryClient()
  const id = () => toValue(options.leadId)
  const refresh = (groups: readonly QueryGroup[]) => void refreshQueries(queryClient, groups)

  const move = useMutation({
    mutationFn: (change: StageMove) => engineApi.leads.move(id(), change.stageKey, change.lostReason ?? undefined),
    onSuccess: (lead) => {
      toast.success(t('crm.lead.moved', { stage: lead.stage_name }))
      refresh(REFRESH_AFTER.move)
    },
  })

  const assign = useMutation({
    mutationFn: (ownerId: number | null) => engineApi.leads.assign([id()], ownerId),
    onSuccess: (_reply, ownerId) => {
      toast.success(ownerId === null ? t('crm.lead.owner.unassigned') : t('crm.lead.owner.assigned', { name: crm.memberName(ownerId) }))
      refresh(REFRESH_AFTER.owner)
    },
  })

  const update = useMutation({
    mutationFn: (change: LeadPatch) => engineApi.leads.update(id(), change.patch),
    onSuccess: (_reply, change) => {
      if (change.done) toast.success(change.done.title, change.done.id ? { id: change.done.id } : undefined)
      refresh(change.groups ?? REFRESH_AFTER.edit)
    },
  })

  const note = useMutation({
    mutationFn: (body: string) => engineApi.leads.note(id(), body),
    onSuccess: () => refresh(REFRESH_AFTER.note),
  })

  const completeTask = useMutation({
    mutationFn: (taskId: number) => engineApi.tasks.complete(taskId, true),
    onSuccess: () => {
      toast.success(t('crm.lead.tasks.doneToast'))
      refresh(REFRESH_AFTER.taskDone)
    },
  })

  const remove = useMutation({
    mutationFn: () => engineApi.leads.remove([id()]),
    onSuccess: () => {
      toast.success(t('crm.lead.delete.done'))
      queryClient.removeQueries({ queryKey: queryKey('lead', id()) })
      refresh(REFRESH_AFTER.delete)
    },
  })

  return { move, assign, update, note, completeTask, remove }
}

export type LeadChanges = ReturnType<typeof useLeadChanges>

/** A page of a lead's list older than a row: its rows, and whether more lie past them. */
export interface EarlierPage<Row> {
  rows: Row[]
  more: boolean
}

/** Reads the page of a lead's list older than the row `before`. */
export type EarlierRead<Row> = (ownerId: number, before: number) => Promise<EarlierPage<Row>>

export const readEarlierTimeline: EarlierRead<PanelActivity> = async (leadId, before) => {
  const page = await engineApi.leads.earlierTimeline(leadId, before)
  return { rows: page.activities, more: page.more_activities ?? false }
}

export const readEarlierMessages: EarlierRead<PanelMessage> = async (leadId, before) => {
  const page = await engineApi.leads.earlierMessages(leadId, before)
  return { rows: page.messages, more: page.more_messages ?? false }
}

export const readEarlierCalls: EarlierRead<PanelCall> = async (leadId, before) => {
  const page = await engineApi.leads.earlierCalls(leadId, before)
  return { rows: page.calls, more: page.more_calls ?? false }
}

export interface UseEarlierPagesOptions<Row> {
  /** The record whose list this is: a lead, unless `group` says otherwise. */
  ownerId: MaybeRefOrGetter<number>
  /** The query group the owner's reads are cached under ('lead' when not given). */
  group?: QueryGroup
  /** Which of the owner's lists: it tells the cached pages apart. */
  list: string
  /** The list's newest page as the lead's read gives it now: the first earlier page starts before its oldest row. */
  newest: () => readonly Row[]
  /** Merges lists of rows, each row once, newest first. */
  merge: (...lists: (readonly Row[])[]) => Row[]
  read: EarlierRead<Row>
}

export interface EarlierPages<Row> {
  /** The pages read so far, oldest last; none before the first "show earlier". */
  pages: ComputedRef<EarlierPage<Row>[]>
  /** Whether a page is on its way. */
  loading: ComputedRef<boolean>
  /** Reads the next page, unless one is on its way or the last said nothing lies past it. */
  readNext: () => Promise<void>
}

/**
 * A list's earlier pages (a lead's, an automation's runs), read one at a time as a paged query. The
 * lead's read holds the newest page, so this query reads only when asked
 * (never by itself, nor when a write makes the lead's group stale: the pages
 * shown stay as they are), and is dropped once no view shows it, so a panel
 * opened again starts from the newest page. Each page keeps the newest page
 * as it stood when the page was read, so a refresh of the newest page that
 * pushes older rows off it never leaves a gap.
 */
export function useEarlierPages<Row extends { id: number }>(options: UseEarlierPagesOptions<Row>): EarlierPages<Row> {
  const ownerId = () => toValue(options.ownerId)
  const query = useInfiniteQuery({
    queryKey: queryKey(options.group ?? 'lead', ownerId, 'earlier', options.list),
    queryFn: async ({ pageParam }): Promise<EarlierPage<Row>> => {
      const newest = options.merge(options.newest())
      const page = await options.read(ownerId(), pageParam ?? oldestId(newest))
      return { rows: options.merge(newest, page.rows), more: page.more }
    },
    initialPageParam: null as number | null,
    getNextPageParam: (last) => (last.more && last.rows.length > 0 ? oldestId(last.rows) : undefined),
    enabled: false,
    gcTime: 0,
  })
  const pages = computed(() => query.data.value?.pages ?? [])

  async function readNext(): Promise<void> {
    if (query.isFetching.value || pages.value.at(-1)?.more === false) return
    if (pages.value.length === 0 && options.newest().length === 0) return
    const result = await query.fetchNextPage()
    // A failed page says why, as a failed change does.
    if (result.isError) toast.error(messageOf(result.error))
  }

  return { pages, loading: computed(() => query.isFetching.value), readNext }
}

function oldestId(rows: readonly { id: number }[]): number {
  const oldest = rows.at(-1)
  if (!oldest) throw new Error('Asked for rows older than none.')
  return oldest.id
}
