// @vitest-environment node
import { readFileSync } from 'node:fs'
import { describe, expect, it } from 'vitest'

// Every pair of colours the interface writes text in, measured the way WCAG
// measures contrast, in each theme and brand the tokens define. A new token
// value that makes text hard to read fails here before anyone squints at it.

type Rgba = [number, number, number, number]
type Tokens = Map<string, string>

const css = readFileSync(new URL('./tokens.css', import.meta.url), 'utf8')

/** The custom properties of every top-level rule, in the order the file gives them. */
function rules(source: string): { selector: string; tokens: Tokens }[] {
  const found: { selector: string; tokens: Tokens }[] = []
  const stripped = source.replace(/\/\*[\s\S]*?\*\//g, '')
  for (const match of stripped.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    const tokens: Tokens = new Map()
    for (const declaration of match[2]!.matchAll(/(--[\w-]+)\s*:\s*([^;]+);/g)) tokens.set(declaration[1]!, declaration[2]!.trim())
    found.push({ selector: match[1]!.trim(), tokens })
  }
  return found
}

/** The tokens a root with these attributes ends up with: later matching rules win. */
function themeTokens(theme: 'light' | 'dark', brand: 'ember' | 'leaf'): Tokens {
  const attributes = [`[data-theme='${theme}']`, `[data-brand='${brand}']`]
  const result: Tokens = new Map()
  for (const rule of rules(css)) {
    if (!rule.selector.startsWith(':root')) continue
    const wanted = rule.selector.match(/\[[^\]]+\]/g) ?? []
    if (wanted.every((attribute) => attributes.includes(attribute))) for (const [name, value] of rule.tokens) result.set(name, value)
  }
  return result
}

function resolve(tokens: Tokens, value: string): string {
  const reference = value.match(/^var\((--[\w-]+)\)$/)
  return reference ? resolve(tokens, tokens.get(reference[1]!) ?? '') : value
}

function hexColour(text: string): Rgba {
  const digits = text.replace('#', '')
  const full = digits.length <= 4 ? [...digits].map((digit) => digit + digit).join('') : digits
  const channel = (at: number) => (full.length > at ? parseInt(full.slice(at, at + 2), 16) : 255)
  if (!/^[0-9a-f]+$/i.test(full) || (full.length !== 6 && full.length !== 8)) throw new Error(`not a colour: ${text}`)
  return [channel(0), channel(2), channel(4), channel(6) / 255]
}

function colour(tokens: Tokens, name: string): Rgba {
  const value = resolve(tokens, tokens.get(name) ?? '')
  if (!value) throw new Error(`no token ${name}`)
  return hexColour(value)
}

/** A colour with transparency laid over an opaque one. */
function over(top: Rgba, below: Rgba): Rgba {
  const alpha = top[3]
  return [0, 1, 2].map((i) => top[i]! * alpha + below[i]! * (1 - alpha)).concat(1) as Rgba
}

/** CSS `color-mix(in srgb, a share, b)` of two opaque colours. */
function mix(a: Rgba, share: number, b: Rgba): Rgba {
  return [0, 1, 2].map((i) => a[i]! * share + b[i]! * (1 - share)).concat(1) as Rgba
}

function luminance([r, g, b]: Rgba): number {
  const linear = (channel: number) => {
    const c = channel / 255
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4
  }
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b)
}

function contrast(a: Rgba, b: Rgba): number {
  const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x)
  return (light! + 0.05) / (dark! + 0.05)
}

const BODY = 4.5
const LARGE = 3

// [text, background, minimum]; every background sits on the page's canvas.
const pairs: [string, string, number][] = [
  ['--c-text', '--c-canvas', BODY],
  ['--c-text', '--c-surface', BODY],
  ['--c-text', '--c-surface-2', BODY],
  ['--c-text', '--c-surface-3', BODY],
  ['--c-muted', '--c-canvas', BODY],
  ['--c-muted', '--c-surface', BODY],
  ['--c-muted', '--c-surface-2', BODY],
  ['--c-subtle', '--c-surface', BODY],
  ['--c-subtle', '--c-canvas', BODY],
  ['--c-text', '--c-nav-active', BODY],
  ['--c-primary', '--c-surface', BODY],
  ['--c-primary', '--c-canvas', BODY],
  ['--c-on-primary', '--c-primary', BODY],
  ['--c-accent-fg', '--c-accent-soft', BODY],
  ['--c-ember-fg', '--c-ember-soft', BODY],
  ['--c-on-ember', '--c-ember', BODY],
  ['--c-on-danger', '--c-danger', BODY],
  ['--c-success', '--c-success-soft', BODY],
  ['--c-warning', '--c-warning-soft', BODY],
  ['--c-danger', '--c-danger-soft', BODY],
  ['--c-info', '--c-info-soft', BODY],
  ['--c-success', '--c-surface', BODY],
  ['--c-warning', '--c-surface', BODY],
  ['--c-danger', '--c-surface', BODY],
  ['--c-info', '--c-surface', BODY],
  // The clock and headings are large text.
  ['--c-primary', '--c-surface-2', LARGE],
]

const themes = [
  ['light', 'ember'],
  ['dark', 'ember'],
  ['light', 'leaf'],
  ['dark', 'leaf'],
] as const

describe('the theme tokens', () => {
  describe.each(themes)('%s %s', (theme, brand) => {
    const tokens = themeTokens(theme, brand)
    const canvas = colour(tokens, '--c-canvas')
    const solid = (name: string) => over(colour(tokens, name), canvas)

    it.each(pairs)('%s reads on %s', (text, background, minimum) => {
      const behind = solid(background)
      expect(contrast(over(colour(tokens, text), behind), behind)).toBeGreaterThanOrEqual(minimum)
    })

    it('keeps the values in the strongest heat cell readable in the text colour', () => {
      // Cells mix the primary colour into the second surface, at most 92 per
      // cent of the theme's reach.
      const reach = Number(tokens.get('--heat-reach'))
      expect(reach).toBeGreaterThan(0.4)
      const strongest = mix(solid('--c-primary'), 0.92 * reach, solid('--c-surface-2'))
      expect(contrast(solid('--c-text'), strongest)).toBeGreaterThanOrEqual(BODY)
    })
  })

  it.each([
    ['white on black', '#fff', '#000', 21],
    ['the same colour', '#a85a27', '#a85a27', 1],
    ['the dark inbox badge that was too faint', '#fff', '#f07a52', 2.76],
  ])('measures %s as WCAG does', (_name, a, b, expected) => {
    expect(contrast(hexColour(a), hexColour(b))).toBeCloseTo(expected, 2)
  })
})
