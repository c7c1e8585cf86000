import { describe, expect, it, vi } from 'vitest'
import { changedMembers, isCut, wholeRecord } from './edits'

describe('changedMembers', () => {
  it.each([
    ['nothing changed', { a: 'x', b: 1 }, { a: 'x', b: 1 }, {}],
    ['one text changed', { a: 'x', b: 1 }, { a: 'y', b: 1 }, { a: 'y' }],
    ['a value cleared', { a: 'x', b: 1 }, { a: 'x', b: null }, { b: null }],
    ['an equal list', { tags: ['a', 'b'] }, { tags: ['a', 'b'] }, {}],
    ['a reordered list', { tags: ['a', 'b'] }, { tags: ['b', 'a'] }, { tags: ['b', 'a'] }],
    ['a nested change', { steps: [{ say: 'hi' }] }, { steps: [{ say: 'hello' }] }, { steps: [{ say: 'hello' }] }],
  ])('%s', (_name, loaded, edited, expected) => {
    expect(changedMembers<object>(loaded, edited)).toEqual(expected)
  })
})

describe('wholeRecord', () => {
  it.each([
    ['no mark', {}, false],
    ['an empty mark', { cut: [] }, false],
    ['a cut note', { cut: ['note'] }, true],
  ])('%s', async (_name, mark, reads) => {
    const row = { id: 1, note: 'short', ...mark }
    const whole = { id: 1, note: 'the whole note', cut: [] }
    const read = vi.fn(() => Promise.resolve(whole))
    expect(isCut(row)).toBe(reads)
    expect(await wholeRecord(row, read)).toBe(reads ? whole : row)
    expect(read).toHaveBeenCalledTimes(reads ? 1 : 0)
  })
})
