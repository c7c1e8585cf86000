import { describe, expect, it } from 'vitest'
import { isProgramLink, parseInline, parseMarkdown } from './markdown'

describe('links inside the program only', () => {
  it.each([
    ['/leads?lead=4', true],
    ['/calls', true],
    ['//evil.example/x', false],
    ['/\\evil.example', false],
    ['https://evil.example', false],
    ['javascript:alert(1)', false],
    ['leads', false],
    ['/team/ 3', false],
  ])('%s is a program link: %s', (target, expected) => {
    expect(isProgramLink(target)).toBe(expected)
  })

  it('keeps the label of any other link as plain text', () => {
    expect(parseInline('see [the site](https://evil.example) or [the queue](/calls)')).toEqual([
      { kind: 'text', text: 'see the site or ' },
      { kind: 'link', text: 'the queue', to: '/calls' },
    ])
  })
})

describe('inline marks', () => {
  it.each([
    [
      '**Aziza** first',
      [
        { kind: 'strong', text: 'Aziza' },
        { kind: 'text', text: ' first' },
      ],
    ],
    [
      'run `calls.queue`',
      [
        { kind: 'text', text: 'run ' },
        { kind: 'code', text: 'calls.queue' },
      ],
    ],
    ['<img src=x onerror=alert(1)>', [{ kind: 'text', text: '<img src=x onerror=alert(1)>' }]],
    ['a ** lonely mark', [{ kind: 'text', text: 'a ** lonely mark' }]],
  ])('%s', (line, spans) => {
    expect(parseInline(line)).toEqual(spans)
  })
})

describe('blocks', () => {
  it('reads the desk-now shape: heading, list, sub-heading, list', () => {
    const blocks = parseMarkdown('## The desk now\n\n- 4 leads are open\n- 1 overdue\n\n### You can ask me\n\n- Why?')
    expect(blocks.map((block) => block.kind)).toEqual(['heading', 'list', 'heading', 'list'])
    expect(blocks[1]).toEqual({
      kind: 'list',
      ordered: false,
      items: [[{ kind: 'text', text: '4 leads are open' }], [{ kind: 'text', text: '1 overdue' }]],
    })
    expect(blocks[2]).toMatchObject({ kind: 'heading', level: 3 })
  })

  it('takes a leading quote as the notice before the answer', () => {
    const blocks = parseMarkdown('> The centre is away. The analyst answered instead.\n\n## Today so far\n\nAll quiet.')
    expect(blocks).toEqual([
      { kind: 'quote', spans: [{ kind: 'text', text: 'The centre is away. The analyst answered instead.' }] },
      { kind: 'heading', level: 2, spans: [{ kind: 'text', text: 'Today so far' }] },
      { kind: 'paragraph', spans: [{ kind: 'text', text: 'All quiet.' }] },
    ])
  })

  it('joins the lines of a paragraph and numbers ordered lists apart from bullets', () => {
    expect(parseMarkdown('first line\nsecond line\n1. one\n2. two\n- bullet')).toEqual([
      { kind: 'paragraph', spans: [{ kind: 'text', text: 'first line second line' }] },
      { kind: 'list', ordered: true, items: [[{ kind: 'text', text: 'one' }], [{ kind: 'text', text: 'two' }]] },
      { kind: 'list', ordered: false, items: [[{ kind: 'text', text: 'bullet' }]] },
    ])
  })
})
