// The pipeline board with 400 open cards in Chromium: how long from the
// navigation until every card is drawn, the long tasks of that first draw,
// and the frame times while a card is dragged across the columns, while a
// card is carried by keyboard and while a full column is scrolled.
//
//   npx vite build --outDir /tmp/dist-bench --emptyOutDir
//   node bench/pipeline_board.mjs --dist /tmp/dist-bench [--binary build/corvantis-crm] [--runs 5]
//
// Builds its own sample workspace in a temporary folder and tops it up to
// 400 open leads spread over the open stages. Needs Debian's /usr/bin/chromium.
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { parseArgs } from 'node:util'
import { chromium } from 'playwright-core'
import { startStaticServer } from '../ui/tools/serve.mjs'
import { startBridge } from './bridge.mjs'

const ROOT = resolve(import.meta.dirname, '..')
const { values: options } = parseArgs({
  options: {
    dist: { type: 'string', default: join(ROOT, 'ui', 'dist') },
    binary: { type: 'string', default: join(ROOT, 'build', 'corvantis-crm') },
    runs: { type: 'string', default: '5' },
  },
})
const RUNS = Number(options.runs)
const OPEN_CARDS = 400

function caller(port) {
  return async (op, args = {}, token = null) => {
    const response = await fetch(`http://127.0.0.1:${port}/call`, {
      method: 'POST',
      headers: { 'Content-Type': 'text/plain' },
      body: JSON.stringify({ op, args, token }),
    })
    const reply = await response.json()
    if (!reply.ok) throw new Error(`${op}: ${reply.error}`)
    return reply.data
  }
}

/** The sample centre, topped up with new leads spread over the open stages until 400 are open. */
async function fillWorkspace(call) {
  await call('workspace.start_sample')
  const accounts = await call('auth.accounts')
  const admin = accounts.find((account) => account.role === 'admin')
  const { token } = await call('auth.login', { username: admin.username, password: admin.password })
  const { stages } = await call('catalog.get', {}, token)
  const open = stages.filter((stage) => stage.kind === 'open').map((stage) => stage.key)
  const { total } = await call('leads.list', { stage_kind: 'open', limit: 1 }, token)
  const byStage = new Map(open.map((key) => [key, []]))
  for (let i = 0; i < OPEN_CARDS - total; i++) {
    const reply = await call(
      'leads.create',
      { lead: { full_name: `Bench Family ${i}`, phone: `+99890${String(1_000_000 + i).slice(-7)}`, value: 400_000 + (i % 9) * 50_000 } },
      token,
    )
    byStage.get(open[i % open.length]).push(reply.lead.id)
  }
  for (const [key, ids] of byStage) if (key !== 'new' && ids.length) await call('leads.bulk_move', { ids, stage_key: key }, token)
  return token
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b)
  const middle = Math.floor(sorted.length / 2)
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2
}
const percentile = (values, p) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor((p / 100) * values.length))]

const METRICS = ['ScriptDuration', 'LayoutDuration', 'RecalcStyleDuration', 'TaskDuration']

async function metrics(cdp) {
  const { metrics: list } = await cdp.send('Performance.getMetrics')
  return Object.fromEntries(list.filter((entry) => METRICS.includes(entry.name)).map((entry) => [entry.name, entry.value * 1000]))
}

// Frame intervals measured in the page with requestAnimationFrame while `act`
// runs, and the main thread's script, layout and style time spent on it.
async function framesDuring(page, act) {
  const cdp = page.__cdp
  const before = await metrics(cdp)
  await page.evaluate(() => {
    window.__frames = []
    let last = performance.now()
    const tick = (now) => {
      window.__frames.push(now - last)
      last = now
      if (window.__recording) requestAnimationFrame(tick)
    }
    window.__recording = true
    requestAnimationFrame(tick)
  })
  await act()
  const frames = await page.evaluate(() => {
    window.__recording = false
    return window.__frames.slice(1)
  })
  const after = await metrics(cdp)
  frames.cost = Object.fromEntries(METRICS.map((name) => [name, after[name] - before[name]]))
  return frames
}

function costSummary(runs, key) {
  const cost = (name) => median(runs.map((run) => run[key].cost[name])).toFixed(0)
  return `main thread ${cost('TaskDuration')} ms (script ${cost('ScriptDuration')}, layout ${cost('LayoutDuration')}, style ${cost('RecalcStyleDuration')})`
}

function frameSummary(frames) {
  return `median ${median(frames).toFixed(1)} ms, p95 ${percentile(frames, 95).toFixed(1)} ms, worst ${Math.max(...frames).toFixed(1)} ms, ${frames.filter((f) => f > 50).length} of ${frames.length} over 50 ms`
}

async function runOnce(context, base, token) {
  const page = await context.newPage()
  page.__cdp = await context.newCDPSession(page)
  await page.__cdp.send('Performance.enable')
  await page.setViewportSize({ width: 1600, height: 900 })
  await page.goto(`${base}/sign-in`)
  await page.evaluate((value) => localStorage.setItem('corvantis.crm.token', value), token)
  await page.addInitScript(() => {
    window.__longTasks = []
    new PerformanceObserver((list) => window.__longTasks.push(...list.getEntries().map((entry) => entry.duration))).observe({
      type: 'longtask',
      buffered: true,
    })
  })
  const started = Date.now()
  await page.goto(`${base}/pipeline`)
  await page.waitForFunction(
    (wanted) => document.querySelectorAll('[data-kind="open"][data-lead]').length >= wanted,
    OPEN_CARDS,
    { timeout: 60_000 },
  )
  const drawn = Date.now() - started
  const longTasks = await page.evaluate(() => window.__longTasks)

  // A pointer drag from the first column across four others and back, as a hand would.
  const source = page.locator('[data-column="new"] [data-card-key]').first()
  const from = await source.boundingBox()
  const drag = await framesDuring(page, async () => {
    await page.mouse.move(from.x + 40, from.y + 20)
    await page.mouse.down()
    for (let step = 1; step <= 60; step++) await page.mouse.move(from.x + 40 + step * 18, from.y + 20 + (step % 10) * 6)
    for (let step = 60; step >= 0; step--) await page.mouse.move(from.x + 40 + step * 18, from.y + 20)
    await page.mouse.up()
  })

  // A keyboard carry through the open columns and back, then Escape.
  await source.focus()
  const carry = await framesDuring(page, async () => {
    await page.keyboard.press('Space')
    for (let i = 0; i < 4; i++) await page.keyboard.press('ArrowRight')
    for (let i = 0; i < 4; i++) await page.keyboard.press('ArrowLeft')
    await page.keyboard.press('Escape')
  })

  const scroll = await framesDuring(page, async () => {
    const list = page.locator('[data-column="new"] .kanban__cards')
    for (let i = 0; i < 20; i++) {
      await list.evaluate((element) => element.scrollBy(0, 240))
      await page.waitForTimeout(16)
    }
  })
  await page.close()
  return { drawn, longTasks, drag, carry, scroll }
}

const dir = mkdtempSync(join(tmpdir(), 'corvantis-board-bench-'))
const { child: engine, port } = await startBridge(options.binary, dir)
const server = await startStaticServer({ root: options.dist, port: 0 })
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] })
try {
  const token = await fillWorkspace(caller(port))
  const context = await browser.newContext()
  await context.route('http://127.0.0.1:5184/call', async (route) =>
    route.fulfill({ response: await route.fetch({ url: `http://127.0.0.1:${port}/call` }) }),
  )
  const runs = []
  for (let i = 0; i < RUNS; i++) runs.push(await runOnce(context, server.url, token))
  const all = (key) => runs.flatMap((run) => run[key])
  console.log(`pipeline board, ${OPEN_CARDS} open cards, ${RUNS} runs`)
  console.log(`  navigation to every card drawn: median ${median(runs.map((run) => run.drawn))} ms`)
  console.log(`  long tasks while loading: median longest ${median(runs.map((run) => Math.max(0, ...run.longTasks))).toFixed(0)} ms, median total ${median(runs.map((run) => run.longTasks.reduce((a, b) => a + b, 0))).toFixed(0)} ms`)
  for (const [key, label] of [
    ['drag', 'dragging a card over five columns and back'],
    ['carry', 'carrying a card by keyboard four columns and back'],
    ['scroll', 'scrolling the first column'],
  ]) {
    console.log(`  ${label}: frames ${frameSummary(all(key))}; ${costSummary(runs, key)}`)
  }
} finally {
  await browser.close()
  await server.close()
  engine.kill('SIGTERM')
  rmSync(dir, { recursive: true, force: true })
}
