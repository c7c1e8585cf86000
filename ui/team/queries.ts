import { computed, toValue, type MaybeRefOrGetter } from 'vue'
import { keepPreviousData, useQuery } from '@tanstack/vue-query'
import { engineApi } from '../api'
import { queryKey } from '../api/queries'

// The team's report and one agent's card, cached by period; the events of
// finished calls and of LumoAI's coaching make both stale.

export function useTeamReport(days: MaybeRefOrGetter<number>) {
  return useQuery({
    queryKey: queryKey(
      'ai-team',
      computed(() => toValue(days)),
    ),
    queryFn: () => engineApi.ai.team(toValue(days)),
    placeholderData: keepPreviousData,
  })
}

export function useAgentCard(userId: MaybeRefOrGetter<number>, days: MaybeRefOrGetter<number>) {
  return useQuery({
    queryKey: queryKey(
      'ai-agent',
      computed(() => toValue(userId)),
      computed(() => toValue(days)),
    ),
    queryFn: () => engineApi.ai.agent(toValue(userId), toValue(days)),
    placeholderData: keepPreviousData,
  })
}
