import { describe, expect, it } from 'vitest'
import { acceptsFile, sortFiles } from './files'

const file = (name: string, type: string, size = 10) => ({ name, type, size })

describe('which files a drop zone takes', () => {
  it.each([
    ['leads.CSV', '', '.csv,.tsv', true],
    ['leads.xlsx', 'application/vnd.ms-excel', '.csv,text/csv', false],
    ['export', 'text/csv', '.csv, text/csv', true],
    ['photo.png', 'image/png', 'image/*', true],
    ['notes.txt', 'text/plain', 'image/*', false],
    ['anything.bin', '', '', true],
  ])('%s (%s) against %j is %s', (name, type, accept, expected) => {
    expect(acceptsFile(file(name, type), accept)).toBe(expected)
  })

  it('refuses by type, then size, then count, naming the count once', () => {
    const rules = { accept: '.csv', maxSize: 100, maxFiles: 1 }
    const result = sortFiles([file('a.csv', ''), file('b.pdf', ''), file('c.csv', '', 500), file('d.csv', ''), file('e.csv', '')], rules)
    expect(result.taken.map((f) => f.name)).toEqual(['a.csv'])
    expect(result.refused).toEqual([
      { kind: 'type', name: 'b.pdf' },
      { kind: 'size', name: 'c.csv' },
      { kind: 'count', max: 1 },
    ])
  })
})
