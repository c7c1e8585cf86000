// Times the leads register on a large workspace in Chromium: how long the
// page's own leads.list takes as the page sees it, and how long from the
// navigation until the first rows are drawn, for the default view, a text
// search, a sort, the silent view (one read of 500 leads paged on the device)
// and a page of 2,000 rows, with the frame gaps while the table scrolls.
//
//   python3 bench/make_workspace.py --dir /tmp/ws-100k
//   npx vite build --outDir /tmp/dist-bench --emptyOutDir
//   node bench/leads_register.mjs --dir /tmp/ws-100k --dist /tmp/dist-bench [--binary build/corvantis-crm] [--runs 7]
//
// Needs Debian's /usr/bin/chromium; signs in with the stored session
// `bench-admin-token` that make_workspace.py writes.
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
    dir: { type: 'string' },
    dist: { type: 'string', default: join(ROOT, 'ui', 'dist') },
    binary: { type: 'string', default: join(ROOT, 'build', 'corvantis-crm') },
    runs: { type: 'string', default: '7' },
  },
})
if (!options.dir) throw new Error('--dir names the benchmark workspace (bench/make_workspace.py makes one)')
const RUNS = Number(options.runs)
const TOKEN = 'bench-admin-token'
const CASES = [
  ['default view (all open, newest first)', '/leads'],
  ['text search', '/leads?q=Karimov'],
  ['sorted by score', '/leads?ordering=-score'],
  ['silent for 7+ days (500 leads read)', '/leads?view=silent'],
  ['2,000 rows on one page', '/leads?page_size=2000'],
]

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b)
  const middle = Math.floor(sorted.length / 2)
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2
}

async function timeOnce(context, url) {
  const page = await context.newPage()
  await page.setViewportSize({ width: 1400, height: 900 })
  const listTimes = []
  page.on('requestfinished', async (request) => {
    if (!request.url().endsWith('/call')) return
    const body = JSON.parse(request.postData() ?? '{}')
    // The shell's palette reads leads.list too; the register's call is the one with a page window.
    if (body.op !== 'leads.list' || body.args?.offset === undefined) return
    const timing = request.timing()
    listTimes.push(timing.responseEnd - timing.requestStart)
  })
  const started = Date.now()
  await page.goto(url)
  await page.waitForSelector('[data-leads-page] tr[data-row]', { timeout: 120_000 })
  const shown = Date.now() - started
  const rows = await page.$$eval('[data-leads-page] tr[data-row]', (found) => found.length)
  const frames = await scrollFrames(page)
  await page.close()
  return { shown, list: listTimes[0] ?? NaN, rows, frames }
}

// Scrolls the table from top to bottom in 40 steps, one per frame, and
// reports the median and the longest gap between frames while it moves.
function scrollFrames(page) {
  return page.evaluate(
    () =>
      new Promise((done) => {
        const scroller = document.querySelector('.ui-table__scroller')
        if (!scroller) return done({ median: NaN, worst: NaN })
        const gaps = []
        let last = performance.now()
        let step = 0
        const tick = (now) => {
          gaps.push(now - last)
          last = now
          scroller.scrollTop = ((scroller.scrollHeight - scroller.clientHeight) * ++step) / 40
          if (step < 40) requestAnimationFrame(tick)
          else {
            const sorted = gaps.slice(1).sort((a, b) => a - b)
            done({ median: sorted[Math.floor(sorted.length / 2)], worst: sorted[sorted.length - 1] })
          }
        }
        requestAnimationFrame(tick)
      }),
  )
}

const { child: bridge, port } = await startBridge(options.binary, options.dir)
const site = await startStaticServer({ root: options.dist, port: 0 })
const profile = mkdtempSync(join(tmpdir(), 'corvantis-bench-profile-'))
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CORVANTIS_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update'],
})
try {
  await context.route('http://127.0.0.1:5184/call', async (route) => {
    const response = await route.fetch({ url: `http://127.0.0.1:${port}/call` })
    await route.fulfill({ response })
  })
  await context.addInitScript((token) => localStorage.setItem('corvantis.crm.token', token), TOKEN)
  console.log(`leads register on ${options.dir}, median of ${RUNS} (first load not counted)`)
  for (const [name, path] of CASES) {
    await timeOnce(context, `${site.url}${path}`)
    const runs = []
    for (let i = 0; i < RUNS; i++) runs.push(await timeOnce(context, `${site.url}${path}`))
    const list = median(runs.map((run) => run.list)).toFixed(1)
    const shown = median(runs.map((run) => run.shown)).toFixed(0)
    const frame = median(runs.map((run) => run.frames.median)).toFixed(1)
    const worst = median(runs.map((run) => run.frames.worst)).toFixed(0)
    console.log(
      `${name.padEnd(42)} leads.list ${list.padStart(7)} ms   rows drawn ${shown.padStart(5)} ms   ` +
        `scroll frame ${frame} ms (worst ${worst} ms)   (${runs[0].rows} rows in the page)`,
    )
  }
} finally {
  await context.close()
  rmSync(profile, { recursive: true, force: true })
  await site.close()
  bridge.kill('SIGTERM')
}
