import { readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { build } from 'vite'
import vue from '@vitejs/plugin-vue'
import type { Page } from 'playwright-core'
import { startStaticServer } from '../../ui/tools/serve.mjs'
import { launchBrowser, removeScratchFolder, REPO, scratchFolder, type Browser } from './harness'

// Kit pieces in a real Chromium: a page of its own, built here from
// tests/browser/fixtures/kit into a temporary folder.

const FIXTURE = join(REPO, 'tests', 'browser', 'fixtures', 'kit')
let out: string
let server: Awaited<ReturnType<typeof startStaticServer>>
let browser: Browser
let page: Page

beforeAll(async () => {
  out = scratchFolder('corvantis-kit-fixture-')
  await build({
    configFile: false,
    root: FIXTURE,
    base: '/',
    logLevel: 'warn',
    plugins: [vue()],
    resolve: { alias: { '@kit': join(REPO, 'packages', 'kit') } },
    build: { outDir: out, emptyOutDir: true, target: 'es2022', chunkSizeWarningLimit: 2000 },
  })
  server = await startStaticServer({ root: out, port: 0 })
  browser = await launchBrowser()
  page = await browser.context.newPage()
  await page.setViewportSize({ width: 1200, height: 900 })
  await page.goto(`${server.url}/`)
  await page.waitForSelector('html[data-ready]')
}, 240_000)

afterAll(async () => {
  await browser?.close()
  await server?.close()
  if (out) removeScratchFolder(out)
})

const shownNames = () => page.$$eval('.ui-table tbody tr td:first-child', (cells) => cells.map((c) => c.textContent?.trim() ?? '').filter(Boolean))

const focusedDay = () => page.evaluate(() => (document.activeElement as HTMLElement | null)?.dataset.day ?? null)

describe('the kit in a browser', () => {
  it('picks a day and a time with the keyboard in the date-time field, on the workspace clock', async () => {
    const trigger = page.locator('.fixture-due .ui-date-picker .ui-picker-trigger')
    expect((await trigger.textContent())?.trim()).toBe('15 Mar 2026')
    await trigger.click()
    await page.waitForSelector('.ui-date-panel [role="grid"]')
    await page.waitForFunction(() => (document.activeElement as HTMLElement | null)?.dataset.day === '2026-03-15')
    await page.keyboard.press('ArrowRight')
    expect(await focusedDay()).toBe('2026-03-16')
    await page.keyboard.press('PageDown')
    await page.waitForFunction(() => (document.activeElement as HTMLElement | null)?.dataset.day === '2026-04-16')
    expect(await page.textContent('.ui-date-panel__title')).toContain('April 2026')
    await page.keyboard.press('Enter')
    await page.waitForSelector('.ui-date-panel', { state: 'detached' })
    // 10:30 in Tashkent is 05:30 UTC: the time of day is kept.
    expect(await page.textContent('#due')).toBe('2026-04-16T05:30:00Z')
    expect(await page.evaluate(() => document.activeElement?.classList.contains('ui-picker-trigger'))).toBe(true)

    const time = page.locator('.fixture-due .ui-time-picker input')
    await time.fill('1745')
    await time.press('Enter')
    expect(await page.textContent('#due')).toBe('2026-04-16T12:45:00Z')
    await time.press('ArrowUp')
    expect(await page.textContent('#due')).toBe('2026-04-16T13:00:00Z')
  })

  it('keeps the chart library out of the first load and in a chunk of its own', () => {
    const assets = readdirSync(join(out, 'assets')).filter((f) => f.endsWith('.js'))
    const entry = readFileSync(join(out, 'index.html'), 'utf8')
    const library = assets.filter((f) => readFileSync(join(out, 'assets', f), 'utf8').includes('echarts'))
    expect(library.length).toBeGreaterThan(0)
    for (const file of library) expect(entry).not.toContain(file)
  })

  it('draws only a window of 2,000 rows and shows later rows on scrolling', async () => {
    await page.waitForSelector('.ui-table tbody tr td')
    const first = await shownNames()
    expect(first[0]).toBe('Lead 1')
    expect(first.length).toBeGreaterThan(10)
    expect(first.length).toBeLessThan(120)
    expect(first).not.toContain('Lead 2000')

    await page.$eval('.ui-table__scroller', (el) => el.scrollTo({ top: el.scrollHeight }))
    await page.waitForFunction(() =>
      Array.from(document.querySelectorAll('.ui-table tbody td:first-child')).some((c) => c.textContent?.trim() === 'Lead 2000'),
    )
    const last = await shownNames()
    expect(last).not.toContain('Lead 1')
    expect(last.length).toBeLessThan(120)
  })

  it('loads the chart library on first show and draws the chart on a canvas', async () => {
    const chart = await page.waitForSelector('.ui-chart-card [role="img"][data-ready] canvas')
    const box = await chart.boundingBox()
    expect(box?.height).toBeGreaterThan(100)
    // Something other than the background has been painted.
    const painted = await page.$eval('.ui-chart-card canvas', (canvas) => {
      const c = canvas as HTMLCanvasElement
      const data = c.getContext('2d')?.getImageData(0, 0, c.width, c.height).data ?? new Uint8ClampedArray()
      let inked = 0
      for (let i = 3; i < data.length; i += 4) if ((data[i] ?? 0) > 0) inked++
      return inked
    })
    expect(painted).toBeGreaterThan(500)
    expect(await page.getAttribute('.ui-chart-card [role="img"]', 'aria-label')).toBe('Calls per day')
  })

  it('downloads the chart as a PNG named by the card title', async () => {
    await page.click('.ui-chart-card button[aria-label="Chart actions"]')
    const item = await page.waitForSelector('[role="menuitem"]:has-text("Download PNG")')
    const [download] = await Promise.all([page.waitForEvent('download'), item.click()])
    expect(download.suggestedFilename()).toBe('Calls per day.png')
    const path = await download.path()
    const head = readFileSync(path).subarray(0, 8)
    expect([...head]).toEqual([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])
  })
})
