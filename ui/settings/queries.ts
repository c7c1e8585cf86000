import { messageOf } from '../api/messageOf'
import { useMutation, useQuery, type UseMutationReturnType } from '@tanstack/vue-query'
import { useCrmStore } from '../api/crm'
import { engineApi } from '../api/engineApi'
import { queryKey } from '../api/queries'
import type { WorkspaceStatus } from '../api/types'
import { toast } from '../common/toast'

// The settings pages' reads and writes. A catalog or staff change reads the
// catalog and the settings again through the crm store (useSettingsChange).

export interface SettingsChangeOptions<R, V> {
  /** The success toast, when the change has one. */
  success?: (reply: R, value: V) => string
  /** Runs after the catalog and settings are read again. */
  after?: (reply: R, value: V) => void
  /** Runs when the engine refuses; its message is shown by the shell as usual. */
  failed?: (value: V) => void
}

/**
 * A catalog or staff change: after it succeeds the store reads the catalog and
 * the settings again, so every page sees the new stages, sources, courses and
 * people at once. A refusal is left to the shell, which shows the engine's words.
 */
export function useSettingsChange<V, R = unknown>(
  send: (value: V) => Promise<R>,
  options: SettingsChangeOptions<R, V> = {},
): UseMutationReturnType<R, Error, V, unknown> {
  const crm = useCrmStore()
  return useMutation({
    mutationFn: send,
    onSuccess: async (reply: R, value: V) => {
      await crm.reload().catch(() => undefined)
      options.after?.(reply, value)
      if (options.success) toast.success(options.success(reply, value))
    },
    ...(options.failed
      ? {
          onError: (error: Error, value: V) => {
            options.failed?.(value)
            toast.error(messageOf(error))
          },
        }
      : {}),
  })
}

/** The linked centre as this desk holds it. */
export function useCentreStatus() {
  return useQuery({ queryKey: queryKey('centre', 'status'), queryFn: () => engineApi.centre.status() })
}

/** The desk unlinked from its centre: `onUnlinked` takes the workspace as it now stands. */
export function useUnlinkCentre(options: { onUnlinked: (workspace: WorkspaceStatus) => Promise<void> }) {
  return useMutation({
    mutationFn: () => engineApi.workspace.unlink(),
    onSuccess: (next) => options.onUnlinked(next),
  })
}

/** The signed-in person's password changed; nothing cached depends on it. */
export function useChangePassword(options: { onChanged: () => void }) {
  return useMutation({
    mutationFn: ({ current, next }: { current: string; next: string }) => engineApi.auth.changePassword(current, next),
    onSuccess: () => options.onChanged(),
  })
}
