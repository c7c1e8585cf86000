import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { distAsset, launchBrowser, requireBuild, routeBridge, serveDist, type Browser } from './harness'

// What the page does on its own, with no engine behind the bridge address.

let server: Awaited<ReturnType<typeof serveDist>>
let browser: Browser

beforeAll(async () => {
  requireBuild()
  server = await serveDist()
  browser = await launchBrowser()
  await routeBridge(browser.context, null)
})

afterAll(async () => {
  await browser?.close()
  await server?.close()
})

describe('the page without an engine', () => {
  it('starts in English on first start, remembers it and tells that the core is away', async () => {
    const page = await browser.context.newPage()
    await page.goto(`${server.url}/leads?stage=new`)
    await page.waitForSelector('[data-offline]')
    expect(new URL(page.url()).pathname).toBe('/sign-in')
    expect(new URL(page.url()).searchParams.get('next')).toBe('/leads?stage=new')
    expect(await page.evaluate(() => document.documentElement.lang)).toBe('en')
    expect(await page.textContent('h1')).toBe('Sign in to Corvantis CRM')
    expect(await page.textContent('[data-offline]')).toContain('The CRM core is not answering')
    expect(await page.evaluate(() => localStorage.getItem('corvantis.language'))).toBe('"en"')
    const paint = await page.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? -1)
    console.log(`first contentful paint without an engine: ${Math.round(paint)} ms`)
    await page.close()
  })

  it('uses ?lang=ru for one run and keeps English remembered', async () => {
    const page = await browser.context.newPage()
    await page.goto(`${server.url}/sign-in?lang=ru`)
    await page.waitForSelector('[data-offline]')
    expect(await page.textContent('h1')).toBe('Вход в Corvantis CRM')
    expect(await page.evaluate(() => document.documentElement.lang)).toBe('ru')
    expect(await page.evaluate(() => localStorage.getItem('corvantis.language'))).toBe('"en"')
    await page.close()
  })

  it('settles theme and palette before the interface: address wins, storage untouched', async () => {
    const page = await browser.context.newPage()
    await page.goto(`${server.url}/sign-in`)
    await page.evaluate(() => {
      localStorage.setItem('corvantis.theme', '"light"')
      localStorage.setItem('corvantis.brand', '"leaf"')
    })
    await page.goto(`${server.url}/sign-in?theme=dark`)
    await page.waitForSelector('h1')
    const root = await page.evaluate(() => ({
      theme: document.documentElement.dataset.theme,
      brand: document.documentElement.dataset.brand,
      density: document.documentElement.dataset.density,
      canvas: getComputedStyle(document.documentElement).getPropertyValue('--c-canvas').trim(),
      metaColour: document.querySelector('meta[name="theme-color"]')?.getAttribute('content'),
      stored: localStorage.getItem('corvantis.theme'),
    }))
    expect(root).toEqual({
      theme: 'dark',
      brand: 'leaf',
      density: 'comfortable',
      canvas: '#111511',
      metaColour: '#111511',
      stored: '"light"',
    })
    await page.evaluate(() => localStorage.clear())
    await page.close()
  })

  it('shows the crash panel when a page fails to draw', async () => {
    const page = await browser.context.newPage()
    const lines: string[] = []
    page.on('console', (message) => lines.push(message.text()))
    await page.route(`${server.url}${distAsset('SignInPage-')}`, (route) =>
      route.fulfill({
        contentType: 'text/javascript',
        body: "export default { setup() { throw new Error('drawn wrong') } }",
      }),
    )
    await page.goto(`${server.url}/sign-in`)
    const panel = await page.waitForSelector('[data-crash]')
    expect(await panel.getAttribute('role')).toBe('alert')
    expect(await panel.textContent()).toContain('This page ran into a problem')
    expect(await panel.textContent()).toContain('Reload the page')
    expect(lines.some((line) => line.startsWith('[corvantis] '))).toBe(true)
    await page.close()
  })

  it('serves version.json with the build stamp', async () => {
    const page = await browser.context.newPage()
    const response = await page.goto(`${server.url}/version.json?t=${Date.now()}`)
    expect(await response?.json()).toEqual({ build: expect.stringMatching(/^\d{14}$/) })
    await page.close()
  })
})
