import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { PAGE_BRIDGE, sampleSuiteForFlows, waitForSteadyLayout, waitForToast } from './harness'
import { snapshot } from './measure'

// The inbox against the real engine on the sample centre: writing an SMS from
// the composer and watching the sandbox deliver it, and the inbox badge falling
// once an unread conversation is opened.

interface Conversation {
  lead_id: number
  lead_name: string
  unread: number
  last: { channel: string }
}
interface Lead {
  id: number
  phone: string
  consent_sms: boolean
  do_not_contact: boolean
}

const suite = sampleSuiteForFlows(['admin'])
const { tokens } = suite

const ask = <T>(op: string, args: Record<string, unknown> = {}) => suite.desk.ask<T>(op, args, tokens.admin)

async function inboxBadge(page: Page): Promise<number> {
  const badge = await page.$('[data-side-nav] [data-nav-key="inbox"] [data-nav-badge]')
  return badge ? Number(((await badge.textContent()) ?? '0').replace(/\D/g, '') || 0) : 0
}

describe('the inbox against the engine', () => {
  it('sends an SMS from the composer and shows it delivered in the thread', async () => {
    const conversations = await ask<Conversation[]>('messages.conversations')
    let target: Conversation | undefined
    for (const conversation of conversations) {
      const { lead } = await ask<{ lead: Lead }>('leads.get', { id: conversation.lead_id })
      if (lead.consent_sms && !lead.do_not_contact && lead.phone.trim() !== '') {
        target = conversation
        break
      }
    }
    if (!target) throw new Error('the sample has no conversation with a family that takes SMS')

    const page = await suite.open(tokens.admin, `/inbox?conversation=${target.lead_id}`)
    await page.waitForSelector(`[data-inbox-thread][data-lead="${target.lead_id}"] [data-message]`)
    await page.click('[data-inbox-write]')
    await page.waitForSelector('[data-composer]')
    await page.click('[data-composer] [role="radiogroup"] button:has-text("SMS")')
    await page.click('[data-composer] textarea')
    await page.keyboard.type('See you at the trial lesson on Saturday.')
    await page.click('[data-composer-send]')
    await waitForToast(page, 'Message sent')
    await page.waitForSelector('[data-composer]', { state: 'detached' })

    const sent = (await ask<{ id: number; body: string; channel: string }[]>('messages.thread', { lead_id: target.lead_id })).at(-1)
    expect([sent?.body, sent?.channel]).toEqual(['See you at the trial lesson on Saturday.', 'sms'])
    // The events poller brings each new status; the sandbox delivers within seconds.
    await page.waitForSelector(`[data-message="${sent?.id}"] [data-message-status="delivered"]`)
    await page.close()
  })

  it('lowers the inbox badge once an unread conversation is opened', async () => {
    const unread = (await ask<Conversation[]>('messages.conversations', { unread_only: true }))[0]
    if (!unread) throw new Error('the sample has no unread conversation')
    const page = await suite.open(tokens.admin, '/inbox')
    await page.waitForSelector('[data-inbox-list]')
    await page.waitForSelector('[data-side-nav] [data-nav-key="inbox"] [data-nav-badge]')
    const before = await inboxBadge(page)
    expect(before).toBeGreaterThan(0)

    await page.click(`[data-conversation="${unread.lead_id}"]`)
    await page.waitForSelector(`[data-inbox-thread][data-lead="${unread.lead_id}"] [data-message]`)
    await page.waitForFunction((wanted) => {
      const badge = document.querySelector('[data-side-nav] [data-nav-key="inbox"] [data-nav-badge]')
      return Number((badge?.textContent ?? '0').replace(/\D/g, '') || 0) < wanted
    }, before)
    await page.waitForSelector(`[data-conversation="${unread.lead_id}"]:not([data-unread])`)
    await page.close()
  })
})

describe('the conversations list on a phone and by whom', () => {
  interface Message {
    direction: string
    user_id: number | null
    user_name: string | null
    automation_id: number | null
    campaign_id: number | null
  }
  interface Listed extends Conversation {
    last: Conversation['last'] & Message
  }

  it('says "You:" only before the signed-in person’s own last message, and names the colleague or the automation otherwise', async () => {
    const me = (await ask<{ id: number }>('auth.me')).id
    const expected = (last: Message) => {
      if (last.direction !== 'out') return null
      if (last.automation_id !== null) return 'Automation:'
      if (last.campaign_id !== null) return 'Campaign:'
      if (last.user_id === me) return 'You:'
      return last.user_name ? `${last.user_name.split(' ')[0]}:` : null
    }
    const outgoing = (await ask<Listed[]>('messages.conversations')).filter((item) => item.last.direction === 'out')
    // The sample holds outgoing messages of automations and of colleagues.
    expect(outgoing.some((item) => expected(item.last) !== 'You:')).toBe(true)

    // The sample's families answer while the flow runs, so the rows are held
    // against the list the page itself was given last.
    const given: Listed[][] = []
    const page = await suite.open(tokens.admin, '/inbox', (opened) =>
      opened.on('response', async (response) => {
        if (response.url() !== PAGE_BRIDGE) return
        const body = JSON.parse(response.request().postData() ?? '{}') as { op?: string; args?: object }
        if (body.op !== 'messages.conversations' || Object.keys(body.args ?? {}).length > 0) return
        const reply = (await response.json()) as { data?: Listed[] }
        if (reply.data) given.push(reply.data)
      }),
    )
    await page.waitForSelector('[data-inbox-list]')
    const authorsShown = () =>
      page.$$eval('[data-conversation]', (rows) =>
        rows.map((row) => [Number(row.getAttribute('data-conversation')), row.querySelector('[data-last-author]')?.textContent ?? null] as const),
      )
    const mismatches = async () => {
      const shown = new Map(await authorsShown())
      const latest = (given.at(-1) ?? []).filter((item) => item.last.direction === 'out').slice(0, 30)
      if (latest.length === 0) return ['the page was given no list with outgoing messages']
      return latest
        .filter((item) => shown.get(item.lead_id) !== expected(item.last))
        .map((item) => `${item.lead_id}: shown ${shown.get(item.lead_id)}, wanted ${expected(item.last)}`)
    }
    await expect.poll(mismatches, { timeout: 30_000 }).toEqual([])
    await page.close()
  })

  it('goes back from an open conversation to the list on a phone, with the browser’s Back and with the page’s own', async () => {
    const page = await suite.open(tokens.admin, '/inbox')
    await page.setViewportSize({ width: 390, height: 844 })
    await page.waitForSelector('[data-inbox-list] [data-conversation]')
    const first = page.locator('[data-inbox-list] [data-conversation]').first()
    const leadId = await first.getAttribute('data-conversation')
    for (const back of ['browser', 'page'] as const) {
      await page.locator(`[data-conversation="${leadId}"]`).click()
      await page.waitForSelector(`[data-inbox-thread][data-lead="${leadId}"]`)
      expect(await page.locator('[data-inbox-list]').isVisible()).toBe(false)
      if (back === 'browser') await page.goBack()
      else await page.locator('[data-inbox-back]').click()
      await page.waitForSelector('[data-inbox-thread]', { state: 'detached' })
      expect(new URL(page.url()).pathname).toBe('/inbox')
      expect(new URL(page.url()).searchParams.has('conversation')).toBe(false)
      expect(await page.locator('[data-inbox-list]').isVisible()).toBe(true)
    }
    await page.close()
  })
})

describe('the messages that went out', () => {
  interface Sent {
    id: number
    lead_name: string | null
    status: string
    error: string | null
  }
  interface Figures {
    channel: string
    sent: number
    failed: number
  }

  it('lists them from the inbox’s tab with their state and the reason one failed, under each channel’s figures', async () => {
    const sent = await ask<Sent[]>('messages.outbox')
    expect(sent.length).toBeGreaterThan(0)
    const figures = await ask<Figures[]>('messages.stats', { days: 30 })
    const page = await suite.open(tokens.admin, '/inbox')
    await page.setViewportSize({ width: 1480, height: 920 })
    await page.getByRole('link', { name: 'Sent messages' }).click()
    await page.waitForURL(/\/inbox\/sent$/)
    await page.waitForSelector('[data-outbox-list] [data-outbox-message]')

    const newest = sent[0]!
    const row = page.locator(`[data-outbox-message="${newest.id}"]`)
    expect(await row.getAttribute('data-status')).toBe(newest.status)
    if (newest.lead_name) expect(await row.textContent()).toContain(newest.lead_name)
    const failed = sent.find((message) => message.status === 'failed' && message.error)
    if (failed) expect(await page.textContent(`[data-outbox-message="${failed.id}"] [data-outbox-error]`)).toBe(failed.error)

    for (const channel of figures) {
      const cells = page.locator(`[data-outbox-channel="${channel.channel}"]`)
      expect((await cells.locator('[data-figure="sent"]').textContent())?.replace(/\D/g, '')).toBe(String(channel.sent))
      expect((await cells.locator('[data-figure="failed"]').textContent())?.replace(/\D/g, '')).toBe(String(channel.failed))
    }
    await page.close()
  })

  it.each([390, 1480])('fits the screen at %i px in every language, its figures read whole', async (width) => {
    for (const lang of ['en', 'ru', 'uz']) {
      const page = await suite.open(tokens.admin, '/')
      await page.setViewportSize({ width, height: width < 640 ? 844 : 920 })
      await page.goto(`${suite.server.url}/inbox/sent?lang=${lang}`)
      await page.waitForSelector('[data-outbox-list] [data-outbox-message]')
      await page.evaluate(() => document.fonts.ready)
      const fit = await page.evaluate(() => {
        const root = document.scrollingElement ?? document.documentElement
        const tabs = [...document.querySelectorAll('.ui-header__tab')].map((tab) => tab.getBoundingClientRect())
        return {
          sideways: root.scrollWidth - root.clientWidth,
          tabsOnScreen: tabs.every((tab) => tab.left >= 0 && tab.right <= window.innerWidth + 1),
          heads: [...document.querySelectorAll('[data-outbox-figures] th')].filter((cell) => cell.scrollWidth > cell.clientWidth + 1).length,
        }
      })
      expect({ lang, ...fit }).toEqual({ lang, sideways: 0, tabsOnScreen: true, heads: 0 })
      await page.close()
    }
  })
})

describe('each channel’s figures', () => {
  const cases = [390, 1480].flatMap((width) => ['en', 'ru', 'uz'].map((lang) => ({ width, lang })))

  // Sent holds what was delivered, delivered what was read; SMS has no read
  // receipts, so its read figure is a dash, never a 0 that says nobody read.
  it.each(cases)('read as one story at $width px in $lang', async ({ width, lang }) => {
    const page = await suite.open(tokens.admin, '/')
    await page.setViewportSize({ width, height: width < 640 ? 844 : 920 })
    await page.goto(`${suite.server.url}/inbox/sent?lang=${lang}`)
    await page.waitForSelector('[data-outbox-figures] [data-outbox-channel="sms"] [data-figure="read"]')
    await waitForSteadyLayout(page)
    await snapshot(page, `sent-figures-${width}-${lang}`)
    const rows = await page.$$eval('[data-outbox-figures] [data-outbox-channel]', (found) =>
      found.map((row) => {
        const cell = (name: string) => row.querySelector(`[data-figure="${name}"]`)?.textContent?.trim() ?? ''
        return { channel: row.getAttribute('data-outbox-channel'), sent: cell('sent'), delivered: cell('delivered'), read: cell('read') }
      }),
    )
    expect(rows.map((row) => row.channel)).toEqual(['app', 'sms', 'email'])
    const number = (text: string) => Number(text.replace(/\D/g, ''))
    for (const row of rows) {
      expect(number(row.sent), row.channel ?? '').toBeGreaterThanOrEqual(number(row.delivered))
      if (row.channel === 'sms') expect(row.read).toBe('—')
      else expect(number(row.delivered), row.channel ?? '').toBeGreaterThanOrEqual(number(row.read))
    }
    expect(await page.locator('[data-outbox-figures-note]').isVisible()).toBe(true)
    await page.close()
  })
})

describe('a thread’s header', () => {
  it.each([390, 1480])('shows the family’s phone as the desk writes phones at %i px', async (width) => {
    const conversation = (await ask<{ lead_id: number }[]>('messages.conversations'))[0]
    if (!conversation) throw new Error('the sample has no conversation')
    const { lead } = await ask<{ lead: Lead }>('leads.get', { id: conversation.lead_id })
    const page = await suite.open(tokens.admin, '/')
    await page.setViewportSize({ width, height: width < 640 ? 844 : 920 })
    await page.goto(`${suite.server.url}/inbox?conversation=${conversation.lead_id}`)
    const phone = page.locator(`[data-inbox-thread][data-lead="${conversation.lead_id}"] [data-thread-phone]`)
    await phone.waitFor()
    const digits = lead.phone.replace(/\D/g, '')
    expect(await phone.textContent()).toBe(`+998 ${digits.slice(3, 5)} ${digits.slice(5, 8)} ${digits.slice(8, 10)} ${digits.slice(10, 12)}`)
    await page.close()
  })
})
