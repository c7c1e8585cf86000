import { describe, expect, it } from 'vitest'
import { compileText, pluralIndex, renderText, type Language, type TextValues } from './compile'

function render(text: string, lang: Language, values?: TextValues, count?: number): string {
  return renderText(compileText(text), lang, values, count)
}

describe('compileText and renderText', () => {
  it.each<[string, string, TextValues | undefined, number | undefined, string]>([
    ['named value', 'Saved to {folder}', { folder: '/home/a/Downloads' }, undefined, 'Saved to /home/a/Downloads'],
    ['blanks inside the braces', '{ amount } / month', { amount: '120 000' }, undefined, '120 000 / month'],
    ['value by position', '{0} of {1}', ['3', 7], undefined, '3 of 7'],
    ['quoted literal', "Use {'{name}'} here", undefined, undefined, 'Use {name} here'],
    ['missing and null values', '[{a}][{b}]', { a: null }, undefined, '[][]'],
    ['object value as JSON', 'x={v}', { v: { a: 1 } }, undefined, 'x={"a":1}'],
    ['escaped bar is one form', 'left \\| right', undefined, 2, 'left | right'],
    ['bar inside braces does not split', "{'a|b'} | c", undefined, 1, 'a|b'],
    ['single form keeps its blanks', '  spaced  ', undefined, undefined, '  spaced  '],
    ['unknown brace content stays', 'a {not valid} b', undefined, undefined, 'a {not valid} b'],
    ['name may not start with a digit', '{1a}', { '1a': 'x' }, undefined, '{1a}'],
    ['unclosed brace stays', 'a { b', undefined, undefined, 'a { b'],
  ])('%s', (_name, text, values, count, expected) => {
    expect(render(text, 'en', values, count)).toBe(expected)
  })

  it.each([
    [0, 'no words'],
    [1, '1 word'],
    [5, '5 words'],
  ])('the English text with three forms for %i gives "%s"', (n, expected) => {
    expect(render('no words | {n} word | {n} words', 'en', undefined, n)).toBe(expected)
  })

  it('named values win over the count for {n} and {count}', () => {
    expect(render('{count} of {n}', 'en', { n: 'many' }, 4)).toBe('4 of many')
  })

  it('a multi-form text without a count shows its first form', () => {
    expect(render('one | two', 'en')).toBe('one')
  })

  it('caches by text', () => {
    expect(compileText('cached {x}')).toBe(compileText('cached {x}'))
  })
})

describe('pluralIndex', () => {
  it.each<[Language, number, number, number]>([
    // Russian, three forms
    ['ru', 1, 3, 0],
    ['ru', 21, 3, 0],
    ['ru', 22, 3, 1],
    ['ru', 4, 3, 1],
    ['ru', 11, 3, 2],
    ['ru', 12, 3, 2],
    ['ru', 14, 3, 2],
    ['ru', 25, 3, 2],
    ['ru', 0, 3, 2],
    ['ru', -21, 3, 0],
    ['ru', 1.5, 3, 1],
    ['ru', 0.2, 3, 1],
    ['ru', 111, 3, 2],
    // Russian, two and four forms
    ['ru', 1, 2, 0],
    ['ru', -1, 2, 1],
    ['ru', 2, 2, 1],
    ['ru', 0, 4, 0],
    ['ru', 1, 4, 1],
    ['ru', 3, 4, 2],
    ['ru', 5, 4, 3],
    // Uzbek and English
    ['en', 1, 2, 0],
    ['en', -1, 2, 0],
    ['en', 0, 2, 1],
    ['uz', 0, 3, 0],
    ['uz', 1, 3, 1],
    ['uz', 2, 3, 2],
    ['en', -1, 3, 2],
    ['en', 1, 4, 0],
    ['en', 7, 4, 1],
    ['uz', 3, 1, 0],
  ])('%s n=%d with %d forms is form %d', (lang, n, f, expected) => {
    expect(pluralIndex(lang, n, f)).toBe(expected)
  })
})
