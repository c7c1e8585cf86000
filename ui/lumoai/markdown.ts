// The assistant's answers are Markdown written by the analyst or by a model.
// They are read into plain blocks and spans and shown through templates, so
// no text of an answer is ever taken as HTML, and only links inside the
// program ("/leads?lead=4") become links: anything else keeps its label alone.

export type Span =
  { kind: 'text'; text: string } | { kind: 'strong'; text: string } | { kind: 'code'; text: string } | { kind: 'link'; text: string; to: string }

export type Block =
  | { kind: 'heading'; level: 1 | 2 | 3 | 4; spans: Span[] }
  | { kind: 'paragraph'; spans: Span[] }
  | { kind: 'list'; ordered: boolean; items: Span[][] }
  | { kind: 'quote'; spans: Span[] }

/** A path inside the program: one leading "/", never "//" (another host). */
export function isProgramLink(target: string): boolean {
  return /^\/(?![/\\])/.test(target) && !/[\s\\]/.test(target)
}

const INLINE = /\*\*(.+?)\*\*|`([^`]+)`|\[([^\]]+)\]\(([^)\s]*)\)/g

/** One line of text as spans: bold, code and links; everything else is text. */
export function parseInline(line: string): Span[] {
  const spans: Span[] = []
  const push = (span: Span): void => {
    const last = spans[spans.length - 1]
    if (span.kind === 'text' && last?.kind === 'text') last.text += span.text
    else if (span.text !== '') spans.push(span)
  }
  let at = 0
  for (const match of line.matchAll(INLINE)) {
    const start = match.index ?? 0
    push({ kind: 'text', text: line.slice(at, start) })
    const [whole, strong, code, label, target] = match
    if (strong !== undefined) push({ kind: 'strong', text: strong })
    else if (code !== undefined) push({ kind: 'code', text: code })
    else if (label !== undefined && target !== undefined && isProgramLink(target)) push({ kind: 'link', text: label, to: target })
    else push({ kind: 'text', text: label ?? whole })
    at = start + whole.length
  }
  push({ kind: 'text', text: line.slice(at) })
  return spans
}

const HEADING = /^(#{1,4})\s+(.*)$/
const BULLET = /^\s*[-*•]\s+(.*)$/
const NUMBERED = /^\s*\d{1,3}[.)]\s+(.*)$/
const QUOTE = /^>\s?(.*)$/

function joinSpans(lines: string[]): Span[] {
  return parseInline(lines.join(' '))
}

/** The answer's blocks, in order; blank lines only separate them. */
export function parseMarkdown(text: string): Block[] {
  const blocks: Block[] = []
  let paragraph: string[] = []
  let quote: string[] = []
  const flush = (): void => {
    if (paragraph.length) blocks.push({ kind: 'paragraph', spans: joinSpans(paragraph) })
    if (quote.length) blocks.push({ kind: 'quote', spans: joinSpans(quote) })
    paragraph = []
    quote = []
  }
  const addItem = (ordered: boolean, body: string): void => {
    flush()
    const last = blocks[blocks.length - 1]
    if (last?.kind === 'list' && last.ordered === ordered) last.items.push(parseInline(body))
    else blocks.push({ kind: 'list', ordered, items: [parseInline(body)] })
  }
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trimEnd()
    const heading = HEADING.exec(line)
    const bullet = BULLET.exec(line)
    const numbered = NUMBERED.exec(line)
    const quoted = QUOTE.exec(line)
    if (line.trim() === '') flush()
    else if (heading?.[1] && heading[2] !== undefined) {
      flush()
      blocks.push({ kind: 'heading', level: heading[1].length as 1 | 2 | 3 | 4, spans: parseInline(heading[2]) })
    } else if (bullet?.[1] !== undefined) addItem(false, bullet[1])
    else if (numbered?.[1] !== undefined) addItem(true, numbered[1])
    else if (quoted?.[1] !== undefined) {
      if (paragraph.length) flush()
      quote.push(quoted[1])
    } else {
      if (quote.length) flush()
      paragraph.push(line.trim())
    }
  }
  flush()
  return blocks
}
