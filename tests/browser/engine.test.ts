import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import {
  PAGE_BRIDGE,
  requireOperations,
  launchBrowser,
  requireBuild,
  routeBridge,
  serveDist,
  startEngine,
  type Browser,
  type Engine,
} from './harness'

// Whole flows against the real engine's bridge. An engine that is missing, or
// that does not answer an operation these flows need, fails them.

const NEEDED = ['workspace.status', 'workspace.start_sample', 'auth.me', 'auth.login', 'auth.accounts']

let server: Awaited<ReturnType<typeof serveDist>>
let browser: Browser
let engine: Engine

beforeAll(async () => {
  requireBuild()
  const probe = await startEngine()
  try {
    await requireOperations(probe, NEEDED)
  } finally {
    await probe.stop()
  }
  server = await serveDist()
  browser = await launchBrowser()
})

afterAll(async () => {
  await browser?.close()
  await server?.close()
})

type Workspace = 'new' | 'sample'
/** The flows leave their workspace as they found it (a session at most), so those that want the same kind share one engine. */
const engines: Partial<Record<Workspace, Promise<Engine>>> = {}

async function engineWith(workspace: Workspace): Promise<Engine> {
  engines[workspace] ??= startEngine({ sample: workspace === 'sample' }).then(async (started) => {
    if (workspace === 'sample') await started.call('workspace.start_sample')
    return started
  })
  engine = await engines[workspace]
  await browser.context.unroute(PAGE_BRIDGE)
  await routeBridge(browser.context, engine.port)
  await browser.context.clearCookies()
  return engine
}

afterAll(async () => {
  for (const started of Object.values(engines)) await (await started).stop()
})

async function signInAs(role: 'admin' | 'agent'): Promise<{ token: string; id: number }> {
  const accounts = (await engine.call('auth.accounts')).data as { username: string; role: string; password?: string }[]
  const account = accounts.find((entry) => entry.role === role)
  if (!account) throw new Error(`no sample ${role} account`)
  const reply = await engine.call('auth.login', { username: account.username, password: account.password ?? '' })
  const data = reply.data as { token: string; user: { id: number } }
  return { token: data.token, id: data.user.id }
}

describe('the interface against the real engine', () => {
  it('reaches the engine: the first address resolves and paints', async () => {
    await engineWith('new')
    const page = await browser.context.newPage()
    await page.goto(`${server.url}/`)
    await page.waitForSelector('[data-sign-in], [data-welcome]')
    const paint = await page.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? -1)
    console.log(`first contentful paint against the bridge: ${Math.round(paint)} ms`)
    expect(await page.$('[data-offline]')).toBeNull()
    await page.close()
  })

  it('a new workspace shows only the welcome page', async () => {
    await engineWith('new')
    const page = await browser.context.newPage()
    await page.goto(`${server.url}/leads`)
    await page.waitForSelector('[data-welcome]')
    expect(new URL(page.url()).pathname).toBe('/welcome')
    await page.close()
  })

  it('signed out in the sample: sign-in with next', async () => {
    await engineWith('sample')
    const page = await browser.context.newPage()
    await page.goto(`${server.url}/leads?stage=new`)
    await page.waitForSelector('[data-sign-in]')
    const address = new URL(page.url())
    expect(address.pathname).toBe('/sign-in')
    expect(address.searchParams.get('next')).toBe('/leads?stage=new')
    await page.close()
  })

  it('an agent sent from /team to their own card, and an unknown address inside the desk', async () => {
    await engineWith('sample')
    const agent = await signInAs('agent')
    const page = await browser.context.newPage()
    await page.goto(`${server.url}/sign-in`)
    await page.evaluate((token) => localStorage.setItem('corvantis.crm.token', token), agent.token)
    await page.goto(`${server.url}/team`)
    await page.waitForSelector(`[data-page="team-member"][data-user="${agent.id}"]`)
    expect(new URL(page.url()).pathname).toBe(`/team/${agent.id}`)
    await page.goto(`${server.url}/campaigns/12x`)
    await page.waitForSelector('[data-not-found]')
    expect(await page.textContent('[data-not-found] h1')).toBe('There is nothing at this address')
    await page.evaluate(() => localStorage.clear())
    await page.close()
  })
})
