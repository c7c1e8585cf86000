import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { answerConfirm, confirm, confirmOnce, confirmQueue, reasonMissing, reasonText, resetConfirms } from './confirm'

beforeEach(() => resetConfirms())
afterEach(() => vi.useRealTimers())

describe('the reason', () => {
  // One chip in the list and another as the "other" chip, a required reason.
  it.each([
    ['the chip alone', 'Too expensive', '', false, 'Too expensive'],
    ['the chip and a note', 'Too expensive', '  asks for a discount ', false, 'Too expensive: asks for a discount'],
    ['the other chip and nothing written', 'Other', '', true, ''],
    ['the other chip and a note', 'Other', 'moved away', false, 'moved away'],
    ['only a note', null, ' moved away ', false, 'moved away'],
    ['nothing at all', null, '   ', true, ''],
  ])('%s', (_name, chip, note, missing, text) => {
    expect(reasonMissing('required', chip, 'Other', note)).toBe(missing)
    expect(reasonText(chip, 'Other', note)).toBe(text)
  })

  it('an optional reason is never missing', () => {
    expect(reasonMissing('optional', null, undefined, '')).toBe(false)
  })
})

describe('the confirmation queue', () => {
  it('settles at once, shows the next only 220 ms later, answers once', async () => {
    vi.useFakeTimers()
    const first = confirm({ title: 'Delete?' })
    const second = confirm({ title: 'Really?' })
    const numbers = confirmQueue.pending.map((entry) => entry.number)
    answerConfirm(numbers[0]!, { reason: '' })
    answerConfirm(numbers[0]!, null)
    await expect(first).resolves.toEqual({ reason: '' })
    expect(confirmQueue.pending[0]?.request.title).toBe('Delete?')
    vi.advanceTimersByTime(219)
    expect(confirmQueue.pending[0]?.request.title).toBe('Delete?')
    vi.advanceTimersByTime(1)
    expect(confirmQueue.pending[0]?.request.title).toBe('Really?')
    answerConfirm(numbers[1]!, null)
    await expect(second).resolves.toBeNull()
  })
})

describe('a confirm for one button', () => {
  it('asks once while its question is open, and again after the answer', async () => {
    const ask = confirmOnce()
    const first = ask({ title: 'Delete 3 leads?' })
    await expect(ask({ title: 'Delete 3 leads?' })).resolves.toBeNull()
    expect(confirmQueue.pending).toHaveLength(1)
    answerConfirm(confirmQueue.pending[0]!.number, { reason: '' })
    await expect(first).resolves.toEqual({ reason: '' })
    const again = ask({ title: 'Delete 3 leads?' })
    expect(confirmQueue.pending.filter((entry) => !entry.answered)).toHaveLength(1)
    answerConfirm(confirmQueue.pending.at(-1)!.number, null)
    await expect(again).resolves.toBeNull()
  })
})
