import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { PAGE_BRIDGE, sampleSuiteForFlows } from './harness'

// The pipeline board against the real engine: cards dragged with the mouse
// between stages, and a drop on the lost stage taken back at the reason.

interface Lead {
  id: number
  stage_key: string
  lost_reason: string | null
}

const suite = sampleSuiteForFlows(['admin'])
const { tokens } = suite

async function newLead(name: string, phone: string): Promise<number> {
  const reply = await suite.desk.ask<{ lead: { id: number } }>('leads.create', { lead: { full_name: name, phone, value: 900_000 } }, tokens.admin)
  return reply.lead.id
}

const stageOf = async (id: number) => (await suite.desk.ask<{ lead: Lead }>('leads.get', { id }, tokens.admin)).lead

/** The stages the page asks the engine to move leads to, in the order it asks. */
function watchMoves(page: Page): string[] {
  const moves: string[] = []
  page.on('request', (request) => {
    const body = request.postData()
    if (!body?.includes('"leads.move"')) return
    const call = JSON.parse(body) as { op: string; args: { stage_key: string } }
    if (call.op === 'leads.move') moves.push(call.args.stage_key)
  })
  return moves
}

const card = (id: number) => `[data-card-key="${id}"]`
const inColumn = (key: string, id: number) => `[data-column="${key}"] ${card(id)}`

// Drops the card on the column's list, as a person would: on its own column,
// beside the card rather than on it, since a press and release on the card
// itself is a click that opens the lead.
async function dragCard(page: Page, id: number, column: string): Promise<void> {
  await page.locator(card(id)).scrollIntoViewIfNeeded()
  const list = `[data-column="${column}"] .kanban__cards`
  const listBox = await page.locator(list).boundingBox()
  const cardBox = await page.locator(card(id)).boundingBox()
  if (!listBox || !cardBox) throw new Error(`card ${id} or column ${column} is not on the page`)
  const x = listBox.width / 2
  let y = listBox.height / 2
  const inThisColumn = cardBox.x < listBox.x + x && listBox.x + x < cardBox.x + cardBox.width
  const cardTop = cardBox.y - listBox.y
  const cardBottom = cardTop + cardBox.height
  if (inThisColumn && y >= cardTop - 8 && y <= cardBottom + 8) y = cardBottom + 24 < listBox.height ? cardBottom + 24 : Math.max(4, cardTop - 24)
  await page.dragAndDrop(card(id), list, { targetPosition: { x, y } })
}

// A toast goes after four seconds, which a busy machine can spend on the steps
// after a drop: the toast is waited for from before the drag on.
async function dragAndHearOf(page: Page, id: number, column: string, toast: string): Promise<void> {
  await Promise.all([page.waitForSelector(`.toast:has-text("${toast}")`), dragCard(page, id, column)])
}

/**
 * Holds back the page's looks at the events feed until `release`, so the page
 * learns nothing of what changes in the meantime. Resolves once a look is
 * held: the page asks one at a time, so every answer it had until then was
 * given before anything the caller changes next.
 */
async function holdEventsFeed(page: Page): Promise<{ release: () => void }> {
  let release = () => {}
  const released = new Promise<void>((done) => (release = done))
  let held = () => {}
  const firstHeld = new Promise<void>((done) => (held = done))
  await page.route(PAGE_BRIDGE, async (route) => {
    if (route.request().postData()?.includes('"events.since"')) {
      held()
      await released
    }
    await route.fallback()
  })
  await firstHeld
  return { release }
}

describe('the pipeline board', () => {
  it('moves a dragged card to another stage and says so', async () => {
    const id = await newLead('Sardor Tolipov', '+998907770011')
    const page = await suite.open(tokens.admin, '/pipeline')
    const moves = watchMoves(page)
    await page.waitForSelector(inColumn('new', id))

    await dragAndHearOf(page, id, 'contacted', 'Sardor Tolipov moved to Contacted')
    // The column keeps its order by score, so the card may land below the fold:
    // scrolled to, as a person would, it is there.
    await page.waitForSelector(inColumn('contacted', id), { state: 'attached' })
    await page.locator(inColumn('contacted', id)).scrollIntoViewIfNeeded()
    await page.waitForSelector(inColumn('contacted', id))
    expect((await stageOf(id)).stage_key).toBe('contacted')

    // Dropping it back on its own column sends nothing: the page's next move,
    // sent after that drop, is the second it sends.
    await dragCard(page, id, 'contacted')
    await dragAndHearOf(page, id, 'new', 'Sardor Tolipov moved to New')
    expect(moves).toEqual(['contacted', 'new'])
    expect((await stageOf(id)).stage_key).toBe('new')
    await page.close()
  })

  it('puts the card back and sends nothing when the lost reason is cancelled, and sends the chip when confirmed', async () => {
    const id = await newLead('Dildora Saidova', '+998907770022')
    const page = await suite.open(tokens.admin, '/pipeline')
    // Every column in view, the lost one last.
    await page.setViewportSize({ width: 2400, height: 900 })
    await page.waitForSelector(inColumn('new', id))

    await dragCard(page, id, 'lost')
    await page.waitForSelector('[data-confirm]')
    expect(await page.textContent('[data-confirm]')).toContain('Why was Dildora Saidova lost?')
    await page.locator('[data-confirm] button', { hasText: 'Cancel' }).click()
    await page.waitForSelector(inColumn('new', id))
    expect(await page.locator(inColumn('lost', id)).count()).toBe(0)
    expect((await stageOf(id)).stage_key).toBe('new')

    await dragCard(page, id, 'lost')
    await page.waitForSelector('[data-confirm]')
    await page.locator('[data-confirm] button', { hasText: 'Too expensive' }).click()
    await page.click('[data-confirm-ok]')
    await page.waitForSelector(inColumn('lost', id))
    const lost = await stageOf(id)
    expect([lost.stage_key, lost.lost_reason]).toEqual(['lost', 'Too expensive'])
    await page.close()
  })

  it('moves a card by keyboard: Space picks it up, the right arrow carries it, Space drops it', async () => {
    const id = await newLead('Kamron Ergashev', '+998907770033')
    const page = await suite.open(tokens.admin, '/pipeline')
    await page.waitForSelector(inColumn('new', id))
    await page.focus(card(id))
    await page.keyboard.press('Space')
    expect(await page.textContent('[data-kanban-announce]')).toContain('Picked up Kamron Ergashev')
    await page.keyboard.press('ArrowRight')
    await page.waitForSelector(inColumn('contacted', id))
    await page.keyboard.press('Space')
    await page.waitForSelector('.toast:has-text("Kamron Ergashev moved to Contacted")')
    expect((await stageOf(id)).stage_key).toBe('contacted')
    await page.close()
  })

  it('returns a card whose move the engine refuses to its stage, with the engine’s words', async () => {
    const id = await newLead('Bobur Yoqubov', '+998907770044')
    const stage = await suite.desk.ask<{ id: number; key: string }>(
      'catalog.save_stage',
      { stage: { name: 'Waiting list', kind: 'open' } },
      tokens.admin,
    )
    const page = await suite.open(tokens.admin, '/pipeline')
    await page.setViewportSize({ width: 2400, height: 900 })
    await page.waitForSelector(inColumn('new', id))
    await page.waitForSelector(`[data-column="${stage.key}"]`)
    // The stage goes away behind the page's back, so the engine refuses the
    // move. A person drags before the page's next look at the events feed
    // (every 2 s) brings the change; a busy machine can spend longer than that
    // on the drag, so the page's look is held back until the drop is answered.
    const feed = await holdEventsFeed(page)
    await suite.desk.ask('catalog.delete', { table: 'stages', id: stage.id }, tokens.admin)

    const refusal = `.toast[data-tone="error"]:has-text("There is no stage \`${stage.key}\`.")`
    await Promise.all([page.waitForSelector(refusal), dragCard(page, id, stage.key)])
    await page.waitForSelector(inColumn('new', id))
    expect(await page.locator(inColumn(stage.key, id)).count()).toBe(0)
    expect((await stageOf(id)).stage_key).toBe('new')

    // Let through, the feed brings the change and the column goes.
    feed.release()
    await page.waitForSelector(`[data-column="${stage.key}"]`, { state: 'detached' })
    await page.waitForSelector(inColumn('new', id))
    await page.close()
  })

  it('opens the lead panel for a card that is clicked, not dragged', async () => {
    const id = await newLead('Nilufar Xolmatova', '+998907770055')
    const page = await suite.open(tokens.admin, '/pipeline')
    await page.waitForSelector(inColumn('new', id))
    await page.click(card(id))
    await page.waitForFunction((leadId) => new URL(location.href).searchParams.get('lead') === String(leadId), id)
    await page.close()
  })
})
