import type { WorkspaceStatus } from '../api/types'

export const INDICATOR_STATES = ['off', 'idle', 'syncing', 'offline', 'error', 'background'] as const
export type IndicatorState = (typeof INDICATOR_STATES)[number]

/** The text of the engine's background work that keeps failing, or null. */
export function backgroundError(status: WorkspaceStatus | null | undefined): string | null {
  const text = status?.background_error
  return typeof text === 'string' && text !== '' ? text : null
}

/**
 * What the top bar's indicator shows: a sync started by a press first, then
 * background work that keeps failing (it holds up messages and campaigns
 * whatever the sync does), then the sync's own state as the engine tells it.
 */
export function indicatorState(status: WorkspaceStatus | null | undefined, busy: boolean): IndicatorState {
  if (busy) return 'syncing'
  if (backgroundError(status)) return 'background'
  const reported = status?.sync?.state ?? 'off'
  return (INDICATOR_STATES as readonly string[]).includes(reported) && reported !== 'background' ? (reported as IndicatorState) : 'error'
}
