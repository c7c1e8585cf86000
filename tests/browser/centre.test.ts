import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { startCentreSuite, type CentreSuite } from './fakeCentre'
import { submitSignIn } from './harness'

// Leadership links a new desk to its centre from the welcome page: the centre
// here is the fake-centre program on this machine, reached over real HTTP.

let suite: CentreSuite

beforeAll(async () => {
  suite = await startCentreSuite()
})

afterAll(async () => {
  await suite?.stop()
})

/** Waits until the settings' centre section shows a value for each of the facts. */
async function factsShown(page: Page, facts: string[]): Promise<void> {
  await page.waitForFunction((keys) => keys.every((key) => document.querySelector(`[data-centre-fact="${key}"]`)?.textContent?.trim()), facts)
}

describe('linking a new desk to the centre', () => {
  it('refuses a wrong password in the form, then links and lands signed in', async () => {
    const { browser, server, engine, centre } = suite
    const page = await browser.context.newPage()
    await page.setViewportSize({ width: 1280, height: 900 })
    await page.goto(`${server.url}/`)
    await page.waitForSelector('[data-welcome-link]')
    expect(await page.textContent('[data-welcome-link]')).toContain('centre.example.uz')

    await page.click('[data-link-address]')
    await page.keyboard.type(centre.url)
    await page.click('[data-link-username]')
    await page.keyboard.type('director')
    await page.click('[data-link-password]')
    await page.keyboard.type('not-the-password')
    await page.click('[data-link-submit]')
    await page.waitForSelector('[data-welcome-error]')
    expect(await page.textContent('[data-welcome-error]')).toContain('The username or password is not right.')
    expect((await engine.call('workspace.status')).data).toMatchObject({ mode: 'new' })

    await page.fill('[data-link-password]', '')
    await page.click('[data-link-password]')
    await page.keyboard.type('director-pass')
    await page.click('[data-link-submit]')
    await page.waitForSelector('[data-side-nav]')

    const token = await page.evaluate(() => localStorage.getItem('corvantis.crm.token'))
    expect((await engine.call('auth.me', {}, token)).data).toMatchObject({
      username: 'director',
      role: 'admin',
      external_id: 'staff:1',
    })
    expect((await engine.call('workspace.status')).data).toMatchObject({
      mode: 'centre',
      centre: { url: centre.url, name: 'Bright Future' },
    })

    // Settings show the link, and leadership may undo it.
    await page.goto(`${server.url}/settings/centre`)
    await page.waitForSelector('[data-centre-section]')
    // The section is drawn before the desk's answer about its link has come.
    await factsShown(page, ['address', 'person'])
    expect(await page.textContent('[data-centre-fact="address"]')).toBe(centre.url)
    expect(await page.textContent('[data-centre-fact="person"]')).toBe('Dilnoza Karimova')
    await page.close()
  })

  it('signs a person with a one-time password in through the centre once they chose their own', async () => {
    const { browser, server, engine } = suite
    const page = await browser.context.newPage()
    await page.setViewportSize({ width: 1280, height: 900 })
    await page.goto(`${server.url}/sign-in`)
    await page.evaluate(() => localStorage.removeItem('corvantis.crm.token'))
    await page.goto(`${server.url}/sign-in`)
    await page.waitForSelector('[data-sign-in-centre]')
    expect(await page.textContent('[data-sign-in-centre]')).toContain('Bright Future')

    await submitSignIn(page, 'newcomer', 'first-time-1')
    await page.waitForSelector('[data-sign-in-error]')
    expect(await page.textContent('[data-sign-in-error]')).toContain('still has its one-time password')
    const fresh = page.locator('input[autocomplete="new-password"]')
    await fresh.nth(0).click()
    await page.keyboard.type('my-own-password')
    await fresh.nth(1).click()
    await page.keyboard.type('my-own-password')
    await page.click('[data-sign-in-submit]')
    await page.waitForSelector('[data-side-nav]')

    const token = await page.evaluate(() => localStorage.getItem('corvantis.crm.token'))
    expect((await engine.call('auth.me', {}, token)).data).toMatchObject({ username: 'newcomer', role: 'agent' })
    await page.close()
  })
})
