import { computed, toValue, type MaybeRefOrGetter } from 'vue'
import { useMutation, useQuery, useQueryClient } from '@tanstack/vue-query'
import { engineApi } from '../api/engineApi'
import { queryKey, refresh } from '../api/queries'

// The frame's own reads: the palette's leads and the notices drawer.

/** The palette's leads: the 300 most recently changed, kept half a minute. */
export function usePaletteLeads() {
  return useQuery({
    queryKey: queryKey('leads', 'palette'),
    queryFn: () => engineApi.leads.list({ limit: 300, sort: '-updated_at' }),
    staleTime: 30_000,
  })
}

/** The notices, read afresh every time the drawer opens. */
export function useNotices(open: MaybeRefOrGetter<boolean>) {
  return useQuery({
    queryKey: queryKey('notices'),
    queryFn: () => engineApi.pulse.notices(),
    enabled: computed(() => toValue(open)),
    staleTime: 0,
    refetchOnMount: 'always',
  })
}

/** Every notice marked read; the notices read again however it went. */
export function useReadAllNotices() {
  const queryClient = useQueryClient()
  return useMutation({
    mutationFn: () => engineApi.pulse.readNotices(),
    onSettled: () => refresh(queryClient, ['notices']),
  })
}
