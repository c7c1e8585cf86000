import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { startCentreSuite, type CentreSuite } from './fakeCentre'

// A desk linked to the fake-centre program: the sync indicator in the top bar
// shows a cycle running, the desk in step and the centre gone; the notices the
// sync raises reach the bell's list, and the ones that name a lead open it.

describe('the sync indicator', () => {
  let suite: CentreSuite
  beforeAll(async () => {
    suite = await startCentreSuite()
  })
  afterAll(async () => {
    await suite?.stop()
  })

  it('goes from syncing to idle against the centre, and to offline when the centre stops', async () => {
    const { centre } = suite
    const token = await suite.linkAsDirector()
    const page = await suite.open(token, '/')
    const indicator = page.locator('[data-sync-indicator]')
    await page.waitForSelector('[data-sync-indicator][data-state="idle"]')
    expect(await indicator.textContent()).toContain('Synced')

    await indicator.click()
    await page.waitForSelector('[data-sync-panel]')
    expect(await page.textContent('[data-sync-last]')).not.toContain('Not yet')

    // A slow centre keeps the cycle that "Sync now" runs in sight.
    await centre.delay(1500)
    await page.click('[data-sync-now]')
    await page.waitForSelector('[data-sync-indicator][data-state="syncing"]')
    expect(await indicator.textContent()).toContain('Syncing…')
    await page.waitForSelector('[data-sync-indicator][data-state="idle"]')
    await centre.delay(0)

    await centre.stop()
    await page.click('[data-sync-now]')
    await page.waitForSelector('[data-sync-indicator][data-state="offline"]')
    expect(await indicator.textContent()).toContain('Offline')
    expect(await page.textContent('[data-sync-message]')).toBe(
      'The centre cannot be reached. Your work is kept here and goes when the connection is back.',
    )
    await page.close()
  })
})

describe('the notices of the sync', () => {
  let suite: CentreSuite
  beforeAll(async () => {
    suite = await startCentreSuite()
  })
  afterAll(async () => {
    await suite?.stop()
  })

  it('lists a change the centre refused and a lead it brought, and that notice opens the lead', async () => {
    const { centre, engine } = suite
    await centre.addLead({ id: 7001, name: 'Malika Yusupova', owner_id: 1 })
    const token = await suite.linkAsDirector() // the link's first cycle brings the lead in
    await centre.refuseOnce({
      method: 'POST',
      path: '/crm/sources/',
      status: 422,
      code: 'invalid',
      message: 'The source was not saved.',
      errors: { name: ['A source of this name exists.'] },
    })
    expect((await engine.call('catalog.save_source', { source: { name: 'Open day' } }, token)).ok).toBe(true)

    const page = await suite.open(token, '/')
    await page.click('[data-sync-indicator]')
    await page.click('[data-sync-now]')
    await page.waitForSelector('[data-sync-indicator][data-state="idle"]')
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-sync-panel]', { state: 'detached' })
    await page.waitForFunction(() => Number(document.querySelector('[data-bell] .ui-icon-button__badge')?.textContent) >= 2)

    await page.click('[data-bell]')
    const refused = page.locator('[data-notice]', { hasText: 'The new source was not added at the centre' })
    await refused.waitFor()
    expect(await refused.getAttribute('data-state')).toBe('unread')
    expect(await refused.textContent()).toContain('(name: A source of this name exists.)')

    await page.locator('[data-notice]', { hasText: 'New lead: Malika Yusupova' }).click()
    await page.waitForSelector('[data-lead-panel]')
    expect(await page.textContent('[data-lead-name]')).toBe('Malika Yusupova')
    const leadId = Number(new URL(page.url()).searchParams.get('lead'))
    const opened = (await engine.call('leads.get', { id: leadId }, token)).data as { lead: { external_id: string } }
    expect(opened.lead.external_id).toBe('7001')
    await page.close()
  })
})
