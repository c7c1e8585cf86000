import { computed, toValue, type MaybeRefOrGetter } from 'vue'
import { useMutation, useQuery, useQueryClient } from '@tanstack/vue-query'
import { engineApi } from '../api'
import { knownId, queryKey, refresh } from '../api/queries'
import type { ScriptFields } from '../api/records/library'
import type { Script } from './scripts'

// The library's reads and writes: templates and call scripts. A write makes
// its lists stale here, so every page that shows them reads them again.

/** Every message template, as the library and the automation editor list them. */
export function useTemplates() {
  return useQuery({ queryKey: queryKey('templates'), queryFn: () => engineApi.templates.list() })
}

export function useScripts() {
  return useQuery({ queryKey: queryKey('scripts'), queryFn: () => engineApi.scripts.list() })
}

/** One script whole, for its editor; null reads nothing. */
export function useScript(id: MaybeRefOrGetter<number | null>) {
  return useQuery({
    queryKey: queryKey('script', id),
    queryFn: () => engineApi.scripts.get(knownId(toValue(id))),
    enabled: computed(() => toValue(id) !== null),
  })
}

/** A template saved; the templates read again before `onSaved`. */
export function useSaveTemplate(options: { onSaved: () => void }) {
  const queryClient = useQueryClient()
  return useMutation({
    mutationFn: (template: Parameters<typeof engineApi.templates.save>[0]) => engineApi.templates.save(template),
    onSuccess: async () => {
      await refresh(queryClient, ['templates'])
      options.onSaved()
    },
  })
}

/** A template deleted; the templates read again before `onRemoved`. */
export function useRemoveTemplate(options: { onRemoved: () => void }) {
  const queryClient = useQueryClient()
  return useMutation({
    mutationFn: (id: number) => engineApi.templates.remove(id),
    onSuccess: async () => {
      await refresh(queryClient, ['templates'])
      options.onRemoved()
    },
  })
}

/** A script saved: its lists read again while `onSaved` takes the stored script. */
export function useSaveScript(options: { onSaved: (script: Script) => Promise<void> }) {
  const queryClient = useQueryClient()
  return useMutation({
    mutationFn: (payload: ScriptFields) => engineApi.scripts.save(payload),
    onSuccess: async (script) => {
      void refresh(queryClient, ['scripts', 'script'])
      await options.onSaved(script)
    },
  })
}

/** A script deleted: the list reads again while `onRemoved` runs. */
export function useRemoveScript(options: { onRemoved: () => Promise<void> }) {
  const queryClient = useQueryClient()
  return useMutation({
    mutationFn: (id: number) => engineApi.scripts.remove(id),
    onSuccess: async () => {
      void refresh(queryClient, ['scripts'])
      await options.onRemoved()
    },
  })
}
