import { spawn, type ChildProcess } from 'node:child_process'
import { existsSync, mkdtempSync, readdirSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { chromium, type BrowserContext, type Page } from 'playwright-core'
import { startStaticServer } from '../../ui/tools/serve.mjs'

export const REPO = resolve(import.meta.dirname, '../..')
/** The built interface; several builds side by side can each name their own folder. */
export const DIST = process.env.CORVANTIS_UI_DIST ?? join(REPO, 'ui', 'dist')
export const CHROMIUM = process.env.CORVANTIS_CHROMIUM ?? '/usr/bin/chromium'
export const ENGINE = process.env.CORVANTIS_CRM_BIN ?? join(REPO, 'build', 'corvantis-crm')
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

/**
 * The port a program started on port 0 announces on its standard output once
 * it listens; fails when it ends first or stays silent for `timeoutMs`.
 */
export async function announcedPort(child: ChildProcess, announcement: RegExp, name: string, timeoutMs: number): Promise<number> {
  return new Promise<number>((done, fail) => {
    let output = ''
    const timer = setTimeout(() => fail(new Error(`${name} did not start in ${timeoutMs / 1000} s`)), timeoutMs)
    child.stdout?.on('data', (chunk: Buffer) => {
      output += chunk.toString()
      const found = announcement.exec(output)
      if (found) {
        clearTimeout(timer)
        done(Number(found[1]))
      }
    })
    child.once('exit', (code) => {
      clearTimeout(timer)
      fail(new Error(`${name} ended with code ${code}`))
    })
  })
}

export interface Browser {
  context: BrowserContext
  close: () => Promise<void>
}

/** A headless Debian Chromium with a fresh profile and no background traffic. */
export async function launchBrowser(): Promise<Browser> {
  const profile = mkdtempSync(join(tmpdir(), 'corvantis-profile-'))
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
  return {
    context,
    close: async () => {
      await context.close()
      rmSync(profile, { recursive: true, force: true })
    },
  }
}

/** Sends the page's engine calls to `port`, or refuses them as an engine that is not running. */
export async function routeBridge(context: BrowserContext, port: number | null): Promise<void> {
  await context.route(PAGE_BRIDGE, async (route) => {
    if (port === null) return route.abort('connectionrefused')
    try {
      const response = await route.fetch({ url: `http://127.0.0.1:${port}/call` })
      return await route.fulfill({ response })
    } catch {
      return route.abort('connectionrefused')
    }
  })
}

export interface Engine {
  port: number
  call: (op: string, args?: Record<string, unknown>, token?: string | null) => Promise<{ ok: boolean; data?: unknown; error?: string }>
  stop: () => Promise<void>
}

/**
 * Throws when the engine's program is not built: a flow against the engine
 * fails without it, it is never skipped.
 */
export function requireEngine(): void {
  if (!existsSync(ENGINE)) throw new Error(`no engine at ${ENGINE}: build it first or set CORVANTIS_CRM_BIN`)
}

/** Starts the real engine's bridge on a temporary workspace. */
export async function startEngine(): Promise<Engine> {
  requireEngine()
  const workspace = mkdtempSync(join(tmpdir(), 'corvantis-ws-'))
  // Port 0: the engine binds a free port itself and announces it, so no other
  // program can take the port between a probe and the engine's bind.
  const child: ChildProcess = spawn(ENGINE, ['--bridge', '0'], {
    env: { ...process.env, CORVANTIS_CRM_DIR: workspace },
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  const port = await announcedPort(child, /bridge on http:\/\/127\.0\.0\.1:(\d+)/, 'the engine', 15_000)
  const call: Engine['call'] = async (op, args = {}, token = null) => {
    const response = await fetch(`http://127.0.0.1:${port}/call`, {
      method: 'POST',
      headers: { 'Content-Type': 'text/plain' },
      body: JSON.stringify({ op, args, token }),
    })
    return (await response.json()) as { ok: boolean; data?: unknown; error?: string }
  }
  return {
    port,
    call,
    stop: async () => {
      if (child.exitCode === null) {
        const ended = new Promise((done) => child.once('exit', done))
        child.kill('SIGTERM')
        await ended
      }
      rmSync(workspace, { recursive: true, force: true })
    },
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

/** Makes the engine's workspace the sample centre (team, stages, sources, courses) and lists its accounts. */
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

/** A new page on the sign-in address with no session left by an earlier flow. */
export async function signedOutPage(context: BrowserContext, base: string, width: number): Promise<Page> {
  const page = await context.newPage()
  await page.setViewportSize({ width, height: 900 })
  await page.goto(`${base}/sign-in`)
  await page.evaluate(() => localStorage.clear())
  return page
}

/** Waits until a toast on the page says the text. */
export async function waitForToast(page: Page, text: string): Promise<void> {
  await page.waitForFunction((wanted) => [...document.querySelectorAll('[data-toast-id]')].some((toast) => toast.textContent?.includes(wanted)), text)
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
 * served, a browser whose engine calls reach a fresh engine, and that engine
 * made the sample. An engine already started (to ask what it answers) is used
 * instead of a new one; whatever was started is stopped again if a step fails.
 */
export async function startSampleSuite(started?: Engine): Promise<SampleSuite> {
  requireBuild()
  const stops: (() => Promise<void>)[] = []
  const stop = async () => {
    for (const step of stops.reverse()) await step()
  }
  try {
    const engine = started ?? (await startEngine())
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
