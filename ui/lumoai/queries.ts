import { computed, toValue, type MaybeRefOrGetter } from 'vue'
import { useMutation, useQuery, useQueryClient } from '@tanstack/vue-query'
import { engineApi } from '../api/engineApi'
import { knownId, queryKey, refresh } from '../api/queries'
import type { AskReply } from '../api/records/assistant'
import type { QuotedMessage } from './message'

// The assistant's reads and writes: its status, the asker's conversations and
// LumoAI's insight cards; a question asked, a conversation deleted, a message
// kept as a template.

/** Whether LumoAI answers here or through the centre. */
export function useAiStatus() {
  return useQuery({ queryKey: queryKey('ai-status'), queryFn: () => engineApi.ai.status() })
}

/** The desk's insight cards, in the order the engine ranks them. */
export function useDeskInsights() {
  return useQuery({ queryKey: queryKey('ai-insights'), queryFn: () => engineApi.ai.insights() })
}

/** The asker's conversations, newest first. */
export function useAiConversations() {
  return useQuery({ queryKey: queryKey('ai-conversations'), queryFn: () => engineApi.ai.conversations() })
}

/** One conversation whole; null reads nothing. */
export function useAiConversation(id: MaybeRefOrGetter<number | null>) {
  return useQuery({
    queryKey: queryKey('ai-conversations', 'one', id),
    queryFn: () => engineApi.ai.conversation(knownId(toValue(id))),
    enabled: computed(() => toValue(id) !== null),
  })
}

/** Called when the engine refuses; the page says why. */
type Failed = (error: unknown) => void

export interface AskOptions {
  /** The conversation the question goes on, or null for a new one. */
  conversationId: MaybeRefOrGetter<number | null>
  /** The language the answer is written in. */
  lang: () => string
  onAnswered: (reply: AskReply) => void
  onFailed: Failed
}

/**
 * A question to LumoAI. The answered conversation goes into the cache at once
 * (the page shows it without reading it again), then the list reads again.
 */
export function useAskLumo(options: AskOptions) {
  const queryClient = useQueryClient()
  return useMutation({
    mutationFn: (text: string) => engineApi.ai.ask(text, toValue(options.conversationId) ?? undefined, options.lang()),
    onSuccess: (reply) => {
      queryClient.setQueryData(queryKey('ai-conversations', 'one', reply.conversation.id), reply.conversation)
      options.onAnswered(reply)
      void refresh(queryClient, ['ai-conversations'])
    },
    onError: (error) => options.onFailed(error),
  })
}

export function useRemoveAiConversation(options: { onRemoved: (id: number) => void; onFailed: Failed }) {
  const queryClient = useQueryClient()
  return useMutation({
    mutationFn: (id: number) => engineApi.ai.removeConversation(id),
    onSuccess: (_, id) => {
      options.onRemoved(id)
      void refresh(queryClient, ['ai-conversations'])
    },
    onError: (error) => options.onFailed(error),
  })
}

/** A message LumoAI wrote, kept in the library as a template. */
export function useSaveAnswerTemplate(options: { onSaved: () => void; onFailed: Failed }) {
  const queryClient = useQueryClient()
  return useMutation({
    mutationFn: (message: QuotedMessage) =>
      engineApi.templates.save({ name: message.heading, channel: message.channel, subject: message.subject, body: message.body }),
    onSuccess: () => {
      options.onSaved()
      void refresh(queryClient, ['templates'])
    },
    onError: (error) => options.onFailed(error),
  })
}
