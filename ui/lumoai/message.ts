// The message inside an analyst answer written on request ("## A message for …"
// or "## A message to adapt"): its subject, its body as the family would read
// it, and the channel it was written for.

export type MessageChannel = 'app' | 'sms' | 'email'

export interface QuotedMessage {
  /** The answer's heading, without the "## ". */
  heading: string
  subject: string | null
  body: string
  channel: MessageChannel
}

const HEADINGS = ['## A message for ', '## A message to adapt']
const CHANNELS: [string, MessageChannel][] = [
  ['Written for the Corvantis app', 'app'],
  ['Written for SMS', 'sms'],
  ['Written for e-mail', 'email'],
]

function channelOf(lines: string[]): MessageChannel | null {
  for (const line of lines) for (const [words, channel] of CHANNELS) if (line.startsWith(words)) return channel
  return null
}

/** The quoted message of an answer, or null when the answer holds none. */
export function quotedMessage(answer: string): QuotedMessage | null {
  const lines = answer.split('\n')
  const first = lines[0] ?? ''
  if (!HEADINGS.some((heading) => first.startsWith(heading))) return null
  const quoted = lines.flatMap((line, index) => (line.startsWith('>') ? [index] : []))
  const start = quoted[0]
  const end = quoted[quoted.length - 1]
  const channel = channelOf(lines)
  if (start === undefined || end === undefined || channel === null) return null
  const body = lines
    .slice(start, end + 1)
    .map((line) => line.replace(/^> ?/, ''))
    .join('\n')
  const subjectLine = lines.slice(1, start).find((line) => /^\*\*.+\*\*$/.test(line))
  return { heading: first.slice(3), subject: subjectLine ? subjectLine.slice(2, -2) : null, body, channel }
}
