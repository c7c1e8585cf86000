import { describe, expect, it } from 'vitest'
import type { WorkspaceStatus } from '../api/types'
import { backgroundError, indicatorState } from './syncState'

function status(sync: string, background_error: string | null = null, mode = 'centre'): WorkspaceStatus {
  return { mode, background_error, sync: { state: sync, last_at: null, pending: 0, error: null } }
}

describe('indicatorState', () => {
  it.each([
    ['a quiet sync', status('idle'), false, 'idle'],
    ['a press of sync now', status('idle', 'failing'), true, 'syncing'],
    ['background work that keeps failing on a linked desk', status('idle', 'failing'), false, 'background'],
    ['background work that keeps failing on the sample', status('off', 'failing', 'sample'), false, 'background'],
    ['an empty background text', status('offline', ''), false, 'offline'],
    ['a state the indicator does not know', status('paused'), false, 'error'],
    ['no status yet', null, false, 'off'],
  ] as const)('%s', (_name, given, busy, expected) => {
    expect(indicatorState(given, busy)).toBe(expected)
  })
})

describe('backgroundError', () => {
  it.each([
    ['text', status('idle', 'The clock failed'), 'The clock failed'],
    ['null', status('idle', null), null],
    ['an engine that does not send it', { mode: 'sample' }, null],
    ['no status', undefined, null],
  ] as const)('%s', (_name, given, expected) => {
    expect(backgroundError(given)).toBe(expected)
  })
})
