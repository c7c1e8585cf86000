import { execFileSync, spawn, type ChildProcess } from 'node:child_process'
import { existsSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import {
  SAMPLE_PASSWORD,
  START_DEADLINE_MS,
  announcedPort,
  bridgeCall,
  ENGINE,
  launchBrowser,
  removeScratchFolder,
  requireBuild,
  requireEngine,
  requireOperations,
  routeBridge,
  scratchFolder,
  serveDist,
  type Browser,
  type Engine,
  watchProgram,
} from './harness'

// The signed-in frame against the real engine. Until the sample workspace can
// be built, the test workspace gets its two people, the stage "new" and the
// demo flag straight into crm.db, with a password hash made by the engine's
// own hasher (the hash_password tool built beside the engine).

// CMake builds the hasher into the tests folder of the engine's build folder.
const HASHER = process.env.CORVANTIS_HASH_PASSWORD_BIN ?? join(dirname(ENGINE), 'tests', 'hash_password')
const ADMIN = { id: 1, username: 'dilnoza', full_name: 'Dilnoza Karimova', role: 'admin', title: 'Head of admissions' }
const AGENT = { id: 2, username: 'aziz', full_name: 'Aziz Rakhimov', role: 'agent', title: 'Admissions manager' }

function sqlText(value: string): string {
  return `'${value.replaceAll("'", "''")}'`
}

interface Desk extends Engine {
  password: string
  tokenOf: (username: string) => Promise<string>
  sql: (statement: string) => void
}

/** The engine's bridge on a fresh workspace holding an administrator and an agent. */
async function startDesk(): Promise<Desk> {
  const workspace = scratchFolder('corvantis-shell-')
  // Each start binds a port of the engine's own choosing (port 0) and announces
  // it: a port picked beforehand could be taken by another program before the
  // engine binds it, and the page is routed to the bridge only once the desk is
  // ready, so nothing needs the two starts to share an address.
  let port = 0
  const launch = async (): Promise<ChildProcess> => {
    const started: ChildProcess = watchProgram(
      spawn(ENGINE, ['--bridge', '0'], {
        env: { ...process.env, CORVANTIS_CRM_DIR: workspace },
        stdio: ['ignore', 'pipe', 'pipe'],
      }),
    )
    port = await announcedPort(started, /bridge on http:\/\/127\.0\.0\.1:(\d+)/, 'the engine', START_DEADLINE_MS)
    return started
  }
  const halt = async (running: ChildProcess) => {
    if (running.exitCode !== null) return
    const ended = new Promise((done) => running.once('exit', done))
    running.kill('SIGTERM')
    await ended
  }
  // The first start lays out the schema; the engine reads the workspace's mode
  // only when it starts, so it starts again once the people and mode are in.
  let child = await launch()
  const database = join(workspace, 'crm.db')
  const sql = (statement: string) => execFileSync('sqlite3', ['-bail', '-cmd', '.timeout 5000', database, statement])
  const now = new Date().toISOString().replace(/\.\d+Z$/, 'Z')
  sql(
    [ADMIN, AGENT]
      .map(
        (person) =>
          `INSERT INTO users (id, username, password_hash, full_name, role, title, created_at) VALUES (${person.id}, ${sqlText(person.username)}, '', ${sqlText(person.full_name)}, ${sqlText(person.role)}, ${sqlText(person.title)}, ${sqlText(now)});`,
      )
      .join('') +
      `INSERT OR IGNORE INTO stages (key, name, position, kind) VALUES ('new', 'New', 1, 'open');` +
      `INSERT OR REPLACE INTO settings (key, value_json) VALUES ('is_demo', 'true'), ('workspace_mode', '"sample"'), ('centre_name', '"Tavrin Academy"'), ('branch', '"Chilonzor branch"');`,
  )
  await halt(child)
  child = await launch()
  const call = bridgeCall(port)
  // Every account gets the sample password, so the sign-in page offers each
  // for one click as it does in a sample workspace (it lists only the
  // accounts that password opens).
  const password = SAMPLE_PASSWORD
  const hash = execFileSync(HASHER, [password]).toString().trim()
  sql(`UPDATE users SET password_hash = ${sqlText(hash)};`)
  const tokenOf = async (username: string) => {
    const reply = await call('auth.login', { username, password })
    if (!reply.ok) throw new Error(`sign-in of ${username} failed: ${reply.error}`)
    return (reply.data as { token: string }).token
  }
  return {
    port,
    call,
    password,
    tokenOf,
    sql,
    stop: async () => {
      await halt(child)
      removeScratchFolder(workspace)
    },
  }
}

const NEEDED = [
  'catalog.get',
  'settings.get',
  'auth.accounts',
  'events.since',
  'notices.list',
  'notices.read',
  'leads.list',
  'leads.create',
  'tasks.create',
]

let server: Awaited<ReturnType<typeof serveDist>>
let browser: Browser
let desk: Desk

beforeAll(async () => {
  requireBuild()
  requireEngine()
  if (!existsSync(HASHER)) throw new Error(`no password hasher at ${HASHER}: build the engine's tests first`)
  // Asked on a desk of its own: the probes must leave the flows' desk untouched.
  const probe = await startDesk()
  try {
    await requireOperations(probe, NEEDED, await probe.tokenOf(ADMIN.username))
  } finally {
    await probe.stop()
  }
  desk = await startDesk()
  server = await serveDist()
  browser = await launchBrowser()
  await routeBridge(browser.context, desk.port)
})

afterAll(async () => {
  await browser?.close()
  await server?.close()
  await desk?.stop()
})

async function freshPage(width = 1280): Promise<Page> {
  const page = await browser.context.newPage()
  await page.setViewportSize({ width, height: 860 })
  await page.goto(`${server.url}/sign-in`)
  await page.evaluate(() => localStorage.clear())
  return page
}

async function signInAs(page: Page, username: string, address = '/'): Promise<void> {
  await page.goto(`${server.url}${address}`)
  await page.waitForSelector('[data-sign-in-form]')
  await page.fill('[data-username]', username)
  await page.fill('[data-password]', desk.password)
  await page.click('[data-sign-in-submit]')
  await page.waitForSelector('[data-side-nav]')
}

/** Whether the page's engine call is the poller's first question for the feed (it asks from -1). */
function isFirstPoll(body: string | null): boolean {
  if (!body?.includes('"events.since"')) return false
  const call = JSON.parse(body) as { op: string; args: { seq?: number } }
  return call.op === 'events.since' && call.args.seq === -1
}

const navTitles = (page: Page) =>
  page.$$eval('[data-side-nav] a[data-nav-key]', (links) =>
    links.map(
      (link) => `${link.getAttribute('data-nav-key')}=${link.textContent?.trim() || link.getAttribute('aria-label')}→${link.getAttribute('href')}`,
    ),
  )

describe('the shell against the engine', () => {
  it('signs in on the sign-in page and returns to the address asked for', async () => {
    const page = await freshPage()
    await page.goto(`${server.url}/leads`)
    await page.waitForSelector('[data-sign-in-form]')
    expect(new URL(page.url()).searchParams.get('next')).toBe('/leads')
    await page.fill('[data-username]', ADMIN.username)
    await page.fill('[data-password]', 'not-the-password')
    await page.click('[data-sign-in-submit]')
    await page.waitForSelector('[data-sign-in-error]')
    expect(await page.textContent('[data-sign-in-error]')).toContain('The username or password is not right.')
    await page.fill('[data-password]', desk.password)
    await page.click('[data-sign-in-submit]')
    await page.waitForSelector('[data-side-nav]')
    expect(new URL(page.url()).pathname).toBe('/leads')
    expect(await page.textContent('[data-breadcrumbs]')).toContain('Leads')
    expect(await page.title()).toBe('Leads · Tavrin Academy · CorVantis CRM')
    await page.close()
  })

  it('draws the administrator’s and the agent’s navigation', async () => {
    const page = await freshPage()
    await signInAs(page, ADMIN.username)
    const admin = await navTitles(page)
    expect(admin).toContain('home=Overview→/')
    expect(admin).toContain('team=Team & AI coach→/team')
    expect(admin).toContain('settings=Settings→/settings')
    expect(await page.textContent('[data-workspace-card]')).toContain('Chilonzor branch')
    await page.close()

    // The agent arrives through the sample centre's one-click accounts.
    const agentPage = await freshPage()
    await agentPage.goto(`${server.url}/sign-in`)
    await agentPage.click(`[data-account="${AGENT.username}"]`)
    await agentPage.waitForSelector('[data-side-nav]')
    const agent = await navTitles(agentPage)
    expect(agent).toContain('home=Today→/')
    expect(agent).toContain(`team=My coach→/team/${AGENT.id}`)
    expect(agent.filter((entry) => entry.startsWith('home=Overview'))).toEqual([])
    await agentPage.close()
  })

  it('announces a notifying event made after the first poll, moves a badge, and finds the lead by phone digits', async () => {
    const page = await freshPage()
    // The first poll never toasts: it takes the page's position in the feed.
    // The lead is made after its answer, so that a later poll brings it.
    const firstPoll = page.waitForResponse((response) => isFirstPoll(response.request().postData()))
    await signInAs(page, AGENT.username)
    await firstPoll
    expect(await page.$('[data-nav-key="tasks"] [data-nav-badge]')).toBeNull()

    const admin = await desk.tokenOf(ADMIN.username)
    const created = await desk.call('leads.create', { lead: { full_name: 'Madina Yusupova', phone: '+998901234567', owner_id: AGENT.id } }, admin)
    expect(created.ok).toBe(true)
    const leadId = (created.data as { lead: { id: number } }).lead.id
    const sent = Date.now()
    const toast = await page.waitForSelector('[data-toast-id^="pulse-"]')
    console.log(`notifying event shown as a toast after ${Date.now() - sent} ms`)
    expect(await toast.textContent()).toContain('New lead: Madina Yusupova')
    expect(await toast.textContent()).toContain('Open lead')

    const yesterday = new Date(Date.now() - 86_400_000).toISOString().replace(/\.\d+Z$/, 'Z')
    const task = await desk.call(
      'tasks.create',
      { task: { title: 'Call back about the trial', assignee_id: AGENT.id, lead_id: leadId, due_at: yesterday } },
      admin,
    )
    expect(task.ok).toBe(true)
    await page.waitForSelector('[data-nav-key="tasks"] [data-nav-badge]')
    expect((await page.textContent('[data-nav-key="tasks"] [data-nav-badge]'))?.trim()).toBe('1')

    await page.keyboard.press('Control+k')
    await page.waitForSelector('[data-palette-input]')
    await page.fill('[data-palette-input]', '901234567')
    await page.waitForSelector(`[data-command="lead:${leadId}"]`)
    expect(await page.$$eval('[data-command]', (rows) => rows.map((row) => row.getAttribute('data-command')))).toEqual([`lead:${leadId}`])
    await page.keyboard.press('Enter')
    await page.waitForFunction(() => new URL(location.href).searchParams.get('lead') !== null)
    expect(new URL(page.url()).searchParams.get('lead')).toBe(String(leadId))
    await page.close()
  })

  it('runs "g l" from the physical keys of a Russian layout', async () => {
    const page = await freshPage()
    await signInAs(page, ADMIN.username)
    await page.evaluate(() => {
      for (const [key, code] of [
        ['п', 'KeyG'],
        ['д', 'KeyL'],
      ]) {
        window.dispatchEvent(new KeyboardEvent('keydown', { key, code, bubbles: true, cancelable: true }))
      }
    })
    await page.waitForFunction(() => location.pathname === '/leads')
    expect(await page.getAttribute('[data-side-nav] [data-nav-key="leads"]', 'aria-current')).toBe('page')
    await page.close()
  })

  it('marks the notices read in the drawer, and the bell follows at the next poll', async () => {
    const admin = await desk.tokenOf(ADMIN.username)
    const created = await desk.call('leads.create', { lead: { full_name: 'Olim Nazarov', phone: '+998935557788', owner_id: AGENT.id } }, admin)
    expect(created.ok).toBe(true)
    const page = await freshPage()
    await signInAs(page, AGENT.username)
    const bell = '[data-bell] .ui-icon-button__badge'
    await page.waitForSelector(bell)
    const before = Number(await page.textContent(bell))
    expect(before).toBeGreaterThan(0)
    await page.click('[data-bell]')
    await page.waitForSelector('[data-notice][data-state="unread"]')
    await page.click('[data-notices-read-all]')
    await page.waitForSelector('[data-notices-read-all]', { state: 'detached' })
    expect(await page.$$('[data-notice][data-state="unread"]')).toHaveLength(0)
    await page.waitForSelector(bell, { state: 'detached' })
    await page.close()
  })

  it('signs out back to the sign-in page and ends the session', async () => {
    const page = await freshPage()
    await signInAs(page, ADMIN.username)
    const token = await page.evaluate(() => localStorage.getItem('corvantis.crm.token'))
    await page.click('[data-account]')
    await page.click('text=Log out')
    await page.waitForSelector('[data-sign-in-form]')
    expect(new URL(page.url()).pathname).toBe('/sign-in')
    expect(await page.evaluate(() => localStorage.getItem('corvantis.crm.token'))).toBeNull()
    expect((await desk.call('auth.me', {}, token)).data).toBeNull()
    expect(await page.title()).not.toContain('·')
    await page.close()
  })
})
