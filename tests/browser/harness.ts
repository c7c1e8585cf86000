import { cpSync, existsSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import { chromium, type BrowserContext, type Page } from 'playwright-core'
import { afterAll, beforeAll, inject } from 'vitest'
import { startStaticServer } from '../../ui/tools/serve.mjs'
import { LEFT_CALL_KEY } from '../../ui/calls/live/leftCall'
import {
  ENGINE,
  REPO,
  START_DEADLINE_MS,
  announcedPort,
  bridgeCall,
  bridgeRequest,
  removeScratchFolder,
  requireEngine,
  runEngineOn,
  scratchFolder,
  watchProgram,
  type Engine,
} from './engineProcess'

export {
  ENGINE,
  REPO,
  START_DEADLINE_MS,
  announcedPort,
  bridgeCall,
  removeScratchFolder,
  requireEngine,
  runEngineOn,
  scratchFolder,
  watchProgram,
  type Engine,
}

/** The built interface; several builds side by side can each name their own folder. */
export const DIST = process.env.CORVANTIS_UI_DIST ?? join(REPO, 'ui', 'dist')
export const CHROMIUM = process.env.CORVANTIS_CHROMIUM ?? '/usr/bin/chromium'
/** The password every account of the sample centre starts with. */
export const SAMPLE_PASSWORD = process.env.CORVANTIS_CRM_SAMPLE_PASSWORD ?? 'plumwheel'
/** The address the page's engine client posts to; tests redirect it to their own bridge. */
export const PAGE_BRIDGE = 'http://127.0.0.1:5184/call'

export function requireBuild(): void {
  if (!existsSync(join(DIST, 'index.html'))) throw new Error('ui/dist is missing: run `npm run build` first')
  if (!existsSync(CHROMIUM)) throw new Error(`no Chromium at ${CHROMIUM}`)
}

export function distAsset(prefix: string): string {
  const name = readdirSync(join(DIST, 'assets')).find((file) => file.startsWith(prefix) && file.endsWith('.js'))
  if (!name) throw new Error(`no built asset ${prefix}*.js`)
  return `/assets/${name}`
}

export function serveDist() {
  return startStaticServer({ root: DIST, port: 0 })
}

export interface Browser {
  context: BrowserContext
  close: () => Promise<void>
}

// The browsers of this file still open: closed when the file ends
// (scratchCleanup.ts), before their profiles are removed.
const openBrowsers = new Set<Browser>()

/** Closes every browser of this file that is still open. */
export async function closeBrowsers(): Promise<void> {
  await Promise.all([...openBrowsers].map((browser) => browser.close()))
}

/** A headless Debian Chromium with a fresh profile and no background traffic. */
export async function launchBrowser(): Promise<Browser> {
  const profile = scratchFolder('corvantis-profile-')
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
  const browser: Browser = {
    context,
    close: async () => {
      openBrowsers.delete(browser)
      await context.close()
      removeScratchFolder(profile)
    },
  }
  openBrowsers.add(browser)
  return browser
}

/**
 * Sends the page's engine calls to `port`, or refuses them as an engine that
 * is not running; a function is asked for the port at each call, so that a
 * flow can stop and start the engine the page sees.
 */
export async function routeBridge(context: BrowserContext, bridge: number | null | (() => number | null)): Promise<void> {
  await context.route(PAGE_BRIDGE, async (route) => {
    const port = typeof bridge === 'function' ? bridge() : bridge
    if (port === null) return route.abort('connectionrefused')
    try {
      const request = route.request()
      const reply = await bridgeRequest(port, request.method(), request.postDataBuffer(), request.headers())
      return await route.fulfill({ status: reply.status, headers: reply.headers, body: reply.body })
    } catch {
      return route.abort('connectionrefused')
    }
  })
}

/**
 * The folder of the sample centre built once for the whole run (see
 * sampleSetup.ts), or null when it was not built.
 */
function builtSample(): string | null {
  return inject('builtSample') ?? null
}

/**
 * Starts the real engine's bridge on a temporary workspace of its own, so that
 * files running side by side share no folder. With `sample`, the workspace
 * starts as a copy of the run's one built sample centre: building it takes
 * seconds, copying it a moment. The database's shared-memory index is left
 * behind: the engine makes its own.
 */
export async function startEngine(options: { sample?: boolean } = {}): Promise<Engine> {
  requireEngine()
  const workspace = scratchFolder('corvantis-ws-')
  const sample = options.sample ? builtSample() : null
  if (sample) cpSync(sample, workspace, { recursive: true, filter: (source) => !source.endsWith('-shm') })
  try {
    const { halt, ...engine } = await runEngineOn(workspace)
    return {
      ...engine,
      workspace,
      stop: async () => {
        await halt()
        removeScratchFolder(workspace)
      },
    }
  } catch (error) {
    removeScratchFolder(workspace)
    throw error
  }
}

/**
 * True when the engine knows the operation (whatever it answers to these
 * arguments). Without a session token every operation may be refused alike.
 */
export async function engineKnows(engine: Engine, op: string, token: string | null = null): Promise<boolean> {
  const reply = await engine.call(op, {}, token)
  return !(reply.ok === false && (reply.error ?? '').startsWith(`not_found: Unknown operation \`${op}\``))
}

/**
 * Throws, naming them, when the engine answers any of the operations with
 * "Unknown operation": the flows that need them fail instead of being skipped.
 */
export async function requireOperations(engine: Engine, ops: readonly string[], token: string | null = null): Promise<void> {
  const missing: string[] = []
  for (const op of ops) if (!(await engineKnows(engine, op, token))) missing.push(op)
  if (missing.length) throw new Error(`the engine does not answer ${missing.join(', ')}`)
}

export interface SampleAccount {
  username: string
  password: string
  role: string
  full_name: string
}

export interface SampleDesk {
  accounts: SampleAccount[]
  /** A session token of the account. */
  tokenOf: (username: string) => Promise<string>
  /** The engine's reply data, or a thrown error with the engine's words. */
  ask: <T>(op: string, args: Record<string, unknown>, token: string) => Promise<T>
}

/**
 * Makes the engine's workspace the sample centre (team, stages, sources,
 * courses), unless it already is one, and lists its accounts.
 */
export async function startSampleDesk(engine: Engine): Promise<SampleDesk> {
  const started = await engine.call('workspace.start_sample')
  if (!started.ok) throw new Error(`the sample did not start: ${started.error}`)
  const accounts = (await engine.call('auth.accounts')).data as SampleAccount[]
  const ask = async <T>(op: string, args: Record<string, unknown>, token: string): Promise<T> => {
    const reply = await engine.call(op, args, token)
    if (!reply.ok) throw new Error(`${op}: ${reply.error}`)
    return reply.data as T
  }
  const tokenOf = async (username: string) => {
    const account = accounts.find((entry) => entry.username === username)
    const reply = await ask<{ token: string }>('auth.login', { username, password: account?.password ?? '' }, '')
    return reply.token
  }
  return { accounts, tokenOf, ask }
}

/**
 * A page of the built interface, signed in with the token, at the address;
 * `watch` sees the page before it first leaves the sign-in address.
 */
export async function openSignedIn(context: BrowserContext, base: string, token: string, address: string, watch?: (page: Page) => void) {
  const page = await context.newPage()
  await page.setViewportSize({ width: 1440, height: 900 })
  watch?.(page)
  await page.goto(`${base}/sign-in`)
  await page.evaluate((value) => localStorage.setItem('corvantis.crm.token', value), token)
  await page.goto(`${base}${address}`)
  await page.waitForSelector('[data-side-nav]')
  return page
}

/**
 * A new page on the sign-in address with no session left by an earlier flow.
 * The call a closed page left behind stays noted, as it does in a browser
 * signed out: the page's own give-back goes as it unloads, which the routed
 * bridge never sees, so the note is what lets the next call start.
 */
export async function signedOutPage(context: BrowserContext, base: string, width: number): Promise<Page> {
  const page = await context.newPage()
  await page.setViewportSize({ width, height: 900 })
  await page.goto(`${base}/sign-in`)
  await page.evaluate((kept) => {
    const left = localStorage.getItem(kept)
    localStorage.clear()
    if (left !== null) localStorage.setItem(kept, left)
  }, LEFT_CALL_KEY)
  return page
}

/** Waits until a toast on the page says the text. */
export async function waitForToast(page: Page, text: string): Promise<void> {
  await page.waitForFunction((wanted) => [...document.querySelectorAll('[data-toast-id]')].some((toast) => toast.textContent?.includes(wanted)), text)
}

/**
 * Waits until the page has settled: its fonts loaded and every box of its
 * content in the same place for `frames` drawn frames in a row (charts and
 * measured columns lay themselves out again after the content first shows).
 * Fails when the boxes still move after `timeoutMs`.
 */
export async function waitForSteadyLayout(page: Page, frames = 10, timeoutMs = 20_000): Promise<void> {
  await page.evaluate(() => document.fonts.ready)
  await page.evaluate(
    ([needed, deadline]) =>
      new Promise<void>((done, fail) => {
        const shape = () => {
          const root = document.scrollingElement ?? document.documentElement
          const boxes = [...document.querySelectorAll('main *')].map((element) => {
            const box = element.getBoundingClientRect()
            return `${box.x},${box.y},${box.width},${box.height}`
          })
          return `${root.scrollWidth}x${root.scrollHeight}|${boxes.join('|')}`
        }
        const giveUp = performance.now() + deadline
        let last = shape()
        let same = 0
        const next = () =>
          requestAnimationFrame(() => {
            const now = shape()
            same = now === last ? same + 1 : 0
            last = now
            if (same >= needed) done()
            else if (performance.now() > giveUp) fail(new Error(`the layout still moved after ${deadline / 1000} s`))
            else next()
          })
        next()
      }),
    [frames, timeoutMs] as const,
  )
}

/** Signs in through the form the page shows, as a person would type it. */
export async function submitSignIn(page: Page, username: string, password: string): Promise<void> {
  await page.waitForSelector('[data-sign-in-form]')
  await page.fill('[data-username]', username)
  await page.fill('[data-password]', password)
  await page.click('[data-sign-in-submit]')
}

export interface SampleSuite {
  server: Awaited<ReturnType<typeof serveDist>>
  browser: Browser
  engine: Engine
  desk: SampleDesk
  /** The sample's first account of the role. */
  account: (role: string) => SampleAccount
  /** A page signed in with the token at the address (see openSignedIn). */
  open: (token: string, address: string, watch?: (page: Page) => void) => Promise<Page>
  /** A page on the sign-in address with no session (see signedOutPage). */
  signedOut: (width: number) => Promise<Page>
  stop: () => Promise<void>
}

/**
 * Everything a file of flows on the sample centre needs: the built interface
 * served, a browser whose engine calls reach a fresh engine on a copy of the
 * run's sample, and that engine made the sample. An engine already started (to
 * ask what it answers) is used instead of a new one; whatever was started is
 * stopped again if a step fails.
 */
export async function startSampleSuite(started?: Engine): Promise<SampleSuite> {
  requireBuild()
  const stops: (() => Promise<void>)[] = []
  const stop = async () => {
    for (const step of stops.reverse()) await step()
  }
  try {
    const engine = started ?? (await startEngine({ sample: true }))
    stops.push(engine.stop)
    const server = await serveDist()
    stops.push(() => server.close())
    const browser = await launchBrowser()
    stops.push(browser.close)
    await routeBridge(browser.context, engine.port)
    const desk = await startSampleDesk(engine)
    const account = (role: string) => {
      const found = desk.accounts.find((entry) => entry.role === role)
      if (!found) throw new Error(`the sample has no ${role}`)
      return found
    }
    return {
      server,
      browser,
      engine,
      desk,
      account,
      open: (token, address, watch) => openSignedIn(browser.context, server.url, token, address, watch),
      signedOut: (width) => signedOutPage(browser.context, server.url, width),
      stop,
    }
  } catch (error) {
    await stop()
    throw error
  }
}

/** A file's sample suite, as `sampleSuiteForFlows` keeps it. */
export interface SampleFlows<Role extends string> extends SampleSuite {
  /** Session tokens of the sample's first account of each role asked for, signed in before the flows. */
  tokens: Readonly<Record<Role, string>>
}

/**
 * Starts a sample suite (see startSampleSuite) before the flows of the file,
 * or of the describe block it is called in, signs the sample's first account
 * of each of `roles` in, and stops the suite after the flows. Its members are
 * there once the flows (and the file's own set-up after this call) run.
 */
export function sampleSuiteForFlows<Role extends string = never>(roles: readonly Role[] = []): SampleFlows<Role> {
  let started: SampleSuite | undefined
  const tokens = {} as Record<Role, string>
  beforeAll(async () => {
    started = await startSampleSuite()
    for (const role of roles) tokens[role] = await started.desk.tokenOf(started.account(role).username)
  })
  afterAll(async () => {
    await started?.stop()
  })
  const running = (): SampleSuite => {
    if (!started) throw new Error('the sample suite is not running')
    return started
  }
  return {
    get server() {
      return running().server
    },
    get browser() {
      return running().browser
    },
    get engine() {
      return running().engine
    },
    get desk() {
      return running().desk
    },
    account: (role) => running().account(role),
    open: (token, address, watch) => running().open(token, address, watch),
    signedOut: (width) => running().signedOut(width),
    stop: () => running().stop(),
    tokens,
  }
}
