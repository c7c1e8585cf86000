import { describe, expect, it } from 'vitest'

// The shell imports every page; a page that imported from the shell would make
// each the other's base. What both need lives in ui/common, under both. Tests
// keep to the same layers: a test that reached into the shell would test its
// code against the shell's pieces rather than its own.
const sources = import.meta.glob<string>(['../**/*.ts', '../**/*.vue', '!../shell/**', '!../main.ts', '!../dist/**'], {
  query: '?raw',
  import: 'default',
  eager: true,
})

const IMPORT = /(?:from|import)\s*\(?\s*'([^']+)'/g

describe('the interface’s layers', () => {
  it('reads some sources', () => {
    expect(Object.keys(sources).length).toBeGreaterThan(100)
  })

  it.each(Object.entries(sources))('%s imports nothing from the shell', (file, text) => {
    const here = new URL(file, 'file:///ui/common/')
    const named = [...text.matchAll(IMPORT)].map((match) => match[1] ?? '').filter((path) => path.startsWith('.'))
    expect(named.filter((path) => new URL(path, here).pathname.startsWith('/ui/shell/'))).toEqual([])
  })
})
