import { computed, toValue, type MaybeRefOrGetter } from 'vue'
import { keepPreviousData, useMutation, useQuery, useQueryClient } from '@tanstack/vue-query'
import { engineApi } from '../api/engineApi'
import { knownId, queryKey, refresh } from '../api/queries'
import type { Campaign, CampaignFields, Segment } from '../api/records/campaigns'

// The campaigns pages' reads and writes. A write makes the list and the
// campaign's own read stale before the page says it is done.

export function useCampaigns() {
  return useQuery({ queryKey: queryKey('campaigns'), queryFn: () => engineApi.campaigns.list() })
}

/** One campaign whole; null reads nothing. */
export function useCampaign(id: MaybeRefOrGetter<number | null>) {
  return useQuery({
    queryKey: queryKey('campaign', id),
    queryFn: () => engineApi.campaigns.get(knownId(toValue(id))),
    enabled: computed(() => toValue(id) !== null),
  })
}

/** The templates the editor offers (its own cached copy of the list). */
export function useCampaignTemplates() {
  return useQuery({ queryKey: queryKey('templates', 'campaign'), queryFn: () => engineApi.templates.list() })
}

/** Who the segment reaches on the channel, the last answer shown while the next is read. */
export function useAudience(segment: MaybeRefOrGetter<Segment>, channel: MaybeRefOrGetter<string>, enabled: MaybeRefOrGetter<boolean>) {
  return useQuery({
    queryKey: queryKey('audience', channel, segment),
    queryFn: () => engineApi.campaigns.preview(toValue(segment), toValue(channel)),
    placeholderData: keepPreviousData,
    enabled: computed(() => toValue(enabled)),
  })
}

type Saved = (campaign: Campaign, kind: 'draft' | 'scheduled' | 'sent') => Promise<void>

export interface CampaignWritesOptions {
  /** What a save sends, as a draft or scheduled. */
  changesAs: (kind: 'draft' | 'scheduled') => CampaignFields
  /** Takes the stored campaign as the editor's new starting point, before anything reads again. */
  stored: (campaign: Campaign) => void
  /** Runs once the list and the campaign have read again. */
  onSaved: Saved
}

/**
 * The editor's save, and its send (the draft saved, then sent). A failed send
 * reads the list and the campaign again too, since the save before it may
 * have gone through.
 */
export function useCampaignWrites(options: CampaignWritesOptions) {
  const queryClient = useQueryClient()
  const saved: Saved = async (campaign, kind) => {
    options.stored(campaign)
    await refresh(queryClient, ['campaigns', 'campaign'])
    await options.onSaved(campaign, kind)
  }
  const save = useMutation({
    mutationFn: (kind: 'draft' | 'scheduled') => engineApi.campaigns.save(options.changesAs(kind)),
    onSuccess: (campaign, kind) => saved(campaign, kind),
  })
  const send = useMutation({
    mutationFn: async () => {
      const stored = await engineApi.campaigns.save(options.changesAs('draft'))
      return engineApi.campaigns.send(stored.id)
    },
    onSuccess: (campaign) => saved(campaign, 'sent'),
    onError: () => refresh(queryClient, ['campaigns', 'campaign']),
  })
  return { save, send }
}

/** A campaign stopped; `onStopped` runs once the list and the campaign read again. */
export function useStopCampaign(options: { onStopped: () => void }) {
  const queryClient = useQueryClient()
  return useMutation({
    mutationFn: (id: number) => engineApi.campaigns.cancel(id),
    onSuccess: async () => {
      await refresh(queryClient, ['campaigns', 'campaign'])
      options.onStopped()
    },
  })
}

/** A campaign deleted; `onRemoved` runs once the list reads again. */
export function useRemoveCampaign(options: { onRemoved: () => void | Promise<void> }) {
  const queryClient = useQueryClient()
  return useMutation({
    mutationFn: (id: number) => engineApi.campaigns.remove(id),
    onSuccess: async () => {
      await refresh(queryClient, ['campaigns'])
      await options.onRemoved()
    },
  })
}
