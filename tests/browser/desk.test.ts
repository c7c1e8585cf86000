import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { PAGE_BRIDGE, sampleSuiteForFlows } from './harness'
import { boxOf, onScreen, overflow, settled, snapshot } from './measure'

// The desk as a whole on the sample centre: what it says while its core does
// not answer (and how it comes back by itself), and the panel of keyboard
// shortcuts a person opens with "?" or from the account menu.

const suite = sampleSuiteForFlows(['admin'])
const { tokens } = suite

async function openAt(address: string, lang: string, width: number, ready: string): Promise<Page> {
  const page = await suite.open(tokens.admin, '/')
  await page.setViewportSize({ width, height: width < 640 ? 844 : 920 })
  await page.goto(`${suite.server.url}${address}?lang=${lang}`)
  await page.waitForSelector(ready)
  await settled(page)
  return page
}

const kpiValues = (page: Page) => page.locator('[data-calls-kpis] .ui-kpi__value').allTextContents()

describe('when the core stops answering', () => {
  it('says so in a strip, draws no figure it could not read as 0, and fills the page by itself when the core is back', async () => {
    const page = await openAt('/pipeline', 'en', 1480, '[data-pipeline-page] .ui-kpi__value')
    await page.route(PAGE_BRIDGE, (route) => route.abort('connectionrefused'))
    await page.waitForSelector('[data-core-down]', { timeout: 30_000 })

    await page.locator('[data-side-nav] a[data-nav-key="calls"]').click()
    await page.waitForSelector('[data-calls-page]')
    await page.waitForFunction(() => document.querySelector('[data-calls-page] [role="alert"], [data-calls-page] [data-figures-preparing]') !== null)
    await settled(page)
    await snapshot(page, 'core-down-calls')
    expect(await kpiValues(page)).toEqual(['—', '—', '—', '—'])
    expect(await page.locator('[data-queue-empty]').count()).toBe(0)
    expect(await page.locator('.ui-header .ui-badge').count()).toBe(0)
    expect(await page.locator('[data-core-down]').isVisible()).toBe(true)

    await page.unroute(PAGE_BRIDGE)
    await page.waitForSelector('[data-core-down]', { state: 'detached', timeout: 30_000 })
    // Nobody presses "Try again": the failed reads come again with the poll.
    await page.waitForSelector('[data-queue-item]', { timeout: 30_000 })
    await page.waitForFunction(() => /^\d+$/.test(document.querySelector('[data-calls-kpis] .ui-kpi__value')?.textContent?.trim() ?? ''))
    await page.close()
  })
})

const cases = ['en', 'ru', 'uz'].flatMap((lang) => [390, 1480].map((width) => [lang, width] as const))
const TITLES: Record<string, string> = { en: 'Keyboard shortcuts', ru: 'Горячие клавиши', uz: 'Tezkor tugmalar' }
const GO_TO: Record<string, RegExp> = { en: /^Go to /, ru: /^Перейти: /, uz: /^O‘tish: / }

describe('the keyboard shortcuts', () => {
  it.each(cases)('opens with "?" and from the account menu, and lists every "g" shortcut in words of %s at %i px', async (lang, width) => {
    const page = await openAt('/leads', lang, width, '[data-leads-page]')
    await page.keyboard.press('Shift+Slash')
    const panel = page.locator('[role="dialog"]:has([data-shortcuts])')
    await panel.waitFor()
    await settled(page)
    await snapshot(page, `shortcuts-${lang}-${width}`)
    expect(await panel.locator('h2, [data-dialog-title]').first().textContent()).toContain(TITLES[lang])
    const lines = await panel.locator('[data-shortcuts-section="shell"] [data-shortcut] .shortcuts__what').allTextContents()
    expect(lines.filter((line) => GO_TO[lang]?.test(line)).length).toBeGreaterThanOrEqual(8)
    expect(onScreen(await boxOf(panel), width)).toBe(true)
    expect(await overflow(page, '[role="dialog"] *')).toEqual({ page: 0, beyond: [] })
    await page.keyboard.press('Escape')
    await panel.waitFor({ state: 'detached' })

    await page.locator('[data-account]').click()
    await page.getByRole('menuitem', { name: TITLES[lang] }).click()
    await panel.waitFor()
    await page.close()
  })
})
