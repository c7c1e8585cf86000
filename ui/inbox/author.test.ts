import { describe, expect, it } from 'vitest'
import { authorOf } from './author'

const ME = 3
const message = { direction: 'out' as const, user_id: null, user_name: null, automation_id: null, campaign_id: null }

describe('the author before a conversation’s last message', () => {
  it.each([
    ['my own message', { user_id: ME, user_name: 'Nigora Saidova' }, { kind: 'you' }],
    ['a colleague’s message', { user_id: 5, user_name: 'Javlon Tursunov' }, { kind: 'colleague', name: 'Javlon Tursunov' }],
    ['an automation’s message, though it carries my id', { user_id: ME, automation_id: 2 }, { kind: 'automation' }],
    ['a campaign’s message', { user_id: 5, campaign_id: 4 }, { kind: 'campaign' }],
    ['an outgoing message with no author', {}, null],
    ['a family’s message', { direction: 'in' as const, user_id: ME }, null],
  ])('%s', (_, fields, author) => {
    expect(authorOf({ ...message, ...fields }, ME)).toEqual(author)
  })
})
