import { computed, toValue, type MaybeRefOrGetter } from 'vue'
import { keepPreviousData, useMutation, useQuery, useQueryClient } from '@tanstack/vue-query'
import { engineApi } from '../api/engineApi'
import { queryKey, refresh } from '../api/queries'
import type { DraftReply, DraftRequest } from '../api/records/assistant'
import type { ConversationFilters, MessageDraft } from '../api/records/messages'

// The inbox's reads and the composer's writes. A message sent makes stale
// every list it shows up in: the lead, the conversations, the thread, the
// outbox and the activity feed.

/** The conversations the filters choose, the last list shown while the next is read. */
export function useConversations(filters: MaybeRefOrGetter<ConversationFilters>) {
  return useQuery({
    queryKey: queryKey('conversations', filters),
    queryFn: () => engineApi.messages.conversations(toValue(filters)),
    placeholderData: keepPreviousData,
  })
}

/** One family's messages; reading them marks them seen. */
export function useThread(leadId: MaybeRefOrGetter<number>) {
  return useQuery({
    queryKey: queryKey('thread', leadId),
    queryFn: () => engineApi.messages.thread(toValue(leadId)),
  })
}

/** What each channel did in the last `days` days. */
export function useMessageStats(days: number) {
  return useQuery({ queryKey: queryKey('message-stats', days), queryFn: () => engineApi.messages.stats(days) })
}

export function useOutbox() {
  return useQuery({ queryKey: queryKey('outbox'), queryFn: () => engineApi.messages.outbox() })
}

/** The composer's templates, read while it is open and kept a minute. */
export function useComposerTemplates(open: MaybeRefOrGetter<boolean>) {
  return useQuery({
    queryKey: queryKey('templates', 'composer'),
    queryFn: () => engineApi.templates.list(),
    enabled: computed(() => toValue(open)),
    staleTime: 60_000,
  })
}

/** A message sent: `onSent` runs, then every list it shows in reads again; `onRefused` takes the engine's refusal. */
export function useSendMessage(options: { onSent: () => void; onRefused: (error: unknown) => void }) {
  const queryClient = useQueryClient()
  return useMutation({
    mutationFn: (message: MessageDraft) => engineApi.messages.send(message),
    onSuccess: () => {
      options.onSent()
      void refresh(queryClient, ['lead', 'conversations', 'thread', 'outbox', 'activities'])
    },
    onError: (error) => options.onRefused(error),
  })
}

/** LumoAI's first draft of a message; it changes nothing, so nothing reads again. */
export function useDraftMessage(options: { onDrafted: (draft: DraftReply) => void; onFailed: (error: unknown) => void }) {
  return useMutation({
    mutationFn: (request: DraftRequest) => engineApi.ai.draft(request),
    onSuccess: (draft) => options.onDrafted(draft),
    onError: (error) => options.onFailed(error),
  })
}
