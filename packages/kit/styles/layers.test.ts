/// <reference types="node" />
import { readdirSync, readFileSync } from 'node:fs'
import { join, relative, resolve } from 'node:path'
import { describe, expect, it } from 'vitest'

const REPO = resolve(import.meta.dirname, '../../..')
const tokens = readFileSync(join(import.meta.dirname, 'tokens.css'), 'utf8')

// Stylesheets and components of the kit and the interface, read as text.
const sheets = Object.fromEntries(
  ['packages/kit', 'ui'].flatMap((folder) =>
    readdirSync(join(REPO, folder), { recursive: true, encoding: 'utf8' })
      .filter((file) => /\.(css|vue)$/.test(file) && !file.startsWith('dist/') && !file.includes('node_modules'))
      .map((file) => {
        const path = join(REPO, folder, file)
        return [relative(REPO, path), readFileSync(path, 'utf8')]
      }),
  ),
)

/** The z-index tokens of the theme's root block, by name without the `--z-` prefix. */
function scale(): Map<string, number> {
  const root = /:root\s*\{([^}]*)\}/.exec(tokens)?.[1] ?? ''
  return new Map([...root.matchAll(/--z-([a-z-]+):\s*(-?\d+);/g)].map((m) => [m[1] ?? '', Number(m[2])]))
}

// Bottom to top: whatever opens from a layer must be drawn above it.
const ORDER = ['page', 'sticky', 'bulk', 'drawer-backdrop', 'drawer', 'dialog-backdrop', 'dialog', 'popover', 'toast', 'tooltip']

describe('the stacking scale', () => {
  it('names every layer', () => {
    expect([...scale().keys()].sort()).toEqual([...ORDER].sort())
  })

  it.each(ORDER.slice(1).map((upper, i) => [ORDER[i] ?? '', upper]))('draws %s below %s', (lower, upper) => {
    const z = scale()
    expect(z.get(lower)).toBeLessThan(z.get(upper) ?? Number.NaN)
  })

  it('is declared once, in the theme tokens', () => {
    const elsewhere = Object.entries(sheets).filter(([, text]) => /--z-[a-z-]+\s*:/.test(text))
    expect(elsewhere.map(([file]) => file)).toEqual(['packages/kit/styles/tokens.css'])
  })

  it('is the only source of the layers the styles read', () => {
    const known = scale()
    const unknown = Object.entries(sheets).flatMap(([file, text]) =>
      [...text.matchAll(/var\(--z-([a-z-]+)\)/g)].filter((m) => !known.has(m[1] ?? '')).map((m) => `${file}: ${m[0]}`),
    )
    expect(unknown).toEqual([])
  })
})
