import { describe, expect, it } from 'vitest'
import { effectScope, nextTick, shallowRef } from 'vue'
import type { LeadRead } from '../../api/leadRead'
import type { Lead } from '../../api/types'
import { useCentreMark } from './centreRefresh'

function read(updated: boolean, name = 'Lola Karimova'): LeadRead {
  return {
    lead: { id: 7, full_name: name, stage_id: 2 } as Lead,
    insight: null,
    activities: [],
    tasks: [],
    messages: [],
    calls: [],
    updated_from_centre: updated,
  }
}

type Step = [LeadRead | undefined, boolean] // what the panel shows, and whether a read is on its way

/** Feeds the panel's reads in order, the way the query cache hands them over, and gives the mark. */
async function markAfter(earlier: LeadRead | undefined, steps: Step[]): Promise<boolean> {
  const shown = shallowRef<LeadRead | undefined>(steps[0]?.[0])
  const fetching = shallowRef(steps[0]?.[1] ?? false)
  const scope = effectScope()
  const mark = scope.run(() => useCentreMark({ read: () => shown.value, fetching: () => fetching.value, earlier }))!
  for (const [value, busy] of steps.slice(1)) {
    shown.value = value
    fetching.value = busy
    await nextTick()
  }
  const result = mark.value
  scope.stop()
  return result
}

describe('the mark "Updated from the centre"', () => {
  const cached = read(false, 'Cached name')
  const cachedMarked = read(true, 'Cached name')
  const changed = read(true)
  const unchanged = read(false)
  const later = read(true, 'Renamed here')

  it.each<[string, LeadRead | undefined, Step[], boolean]>([
    [
      'first opening, the refresh changed the lead',
      undefined,
      [
        [undefined, true],
        [changed, false],
      ],
      true,
    ],
    [
      'first opening, the refresh changed nothing',
      undefined,
      [
        [undefined, true],
        [unchanged, false],
      ],
      false,
    ],
    [
      'a cached read shown while the opening reads',
      cached,
      [
        [cached, false],
        [cached, true],
        [changed, false],
      ],
      true,
    ],
    [
      "the cached read carried an earlier opening's mark",
      cachedMarked,
      [
        [cachedMarked, true],
        [unchanged, false],
      ],
      false,
    ],
    ['only the cached read, no fresh one yet', cachedMarked, [[cachedMarked, true]], false],
    [
      'a later read after the first does not count',
      undefined,
      [
        [undefined, true],
        [unchanged, false],
        [unchanged, true],
        [later, false],
      ],
      false,
    ],
    [
      'a read still on its way does not count',
      undefined,
      [
        [undefined, true],
        [changed, true],
      ],
      false,
    ],
  ])('%s', async (_name, earlier, steps, expected) => {
    expect(await markAfter(earlier, steps)).toBe(expected)
  })
})
