import { describe, expect, it } from 'vitest'
import { threeStepScript } from './scriptFixture'
import { useScriptProgress } from './useScriptProgress'

const SCRIPT = threeStepScript()

describe('the progress through a call script', () => {
  it.each([
    ['the engine’s list, which has the step', ['s1'], ['s2', 's1'], ['s2', 's1']],
    ['the engine’s list, with the step added when it lacks it', ['s3'], ['s2'], ['s2', 's1']],
    ['what was covered, with the step, when the engine sends no list', ['s3'], undefined, ['s3', 's1']],
  ] as const)('a said step is covered by %s', (_name, before, reply, after) => {
    const progress = useScriptProgress()
    progress.begin(SCRIPT, before)
    progress.markSaid('s1', reply)
    expect(progress.covered.value).toEqual(after)
  })

  it('starts another script from its first step with nothing opened or answered', () => {
    const progress = useScriptProgress()
    progress.begin(SCRIPT, [])
    progress.jump(2)
    progress.toggleObjection('o1')
    expect(progress.chosenObjection()?.reply).toBe('It pays off.')
    progress.markObjectionUsed('o1')
    expect(progress.openObjection.value).toBeNull()
    progress.toggleObjection('o1')
    progress.begin(SCRIPT, ['s2'])
    expect(progress.index.value).toBe(0)
    expect(progress.covered.value).toEqual(['s2'])
    expect(progress.openObjection.value).toBeNull()
    expect(progress.usedObjections.value).toEqual([])
  })
})
