import { describe, expect, it } from 'vitest'
import { quotedMessage } from './message'

const TEMPLATE =
  '## A message to adapt\n\n**About {{student}}**\n\n> Hello {{name}},\n>\n> See you at 5.\n> {{manager}}\n\n' +
  'Written for e-mail, with the placeholders the CRM fills in for each family. Save it under ' +
  '[Templates & scripts](/library) to use it in campaigns and automations, or name a lead and I will write it for them.'

describe('quotedMessage', () => {
  it('takes the subject, the unquoted body and the channel of a template', () => {
    expect(quotedMessage(TEMPLATE)).toEqual({
      heading: 'A message to adapt',
      subject: 'About {{student}}',
      body: 'Hello {{name}},\n\nSee you at 5.\n{{manager}}',
      channel: 'email',
    })
  })

  it.each([
    ['the Corvantis app', 'app'],
    ['SMS', 'sms'],
  ])('reads a message for a lead written for %s', (words, channel) => {
    const answer =
      `## A message for Ozoda Tursunova\n\n> Hello Ozoda,\n\n> We have a place.\n\nWritten for ${words}. ` +
      'Open [Ozoda Tursunova](/leads?lead=4) to send it, or ask again for another wording.'
    expect(quotedMessage(answer)).toEqual({
      heading: 'A message for Ozoda Tursunova',
      subject: null,
      body: 'Hello Ozoda,\n\nWe have a place.',
      channel,
    })
  })

  it.each([
    ['another answer', '## Hot leads\n\n> quoted\n\nWritten for SMS.'],
    ['no quoted lines', '## A message to adapt\n\nWritten for SMS.'],
    ['no channel sentence', '## A message to adapt\n\n> Hello'],
  ])('gives nothing for %s', (_, answer) => {
    expect(quotedMessage(answer)).toBeNull()
  })
})
