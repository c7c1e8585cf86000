// The page's own memory while the desk is walked, in a plain Chromium through
// the bridge: after each walk over the sample centre's busiest pages, back on
// the home page and after a full garbage collection, the JavaScript heap in
// use, the documents, DOM nodes and event listeners alive (attached or not)
// and the intervals the page keeps running. What grows walk after walk here is
// held by the interface, and the desk window holds it too.
//
//   npm run build
//   node bench/page_memory.mjs [--rounds 10] [--pause-ms 1500] [--dist ui/dist] [--binary build/corvantis-crm]
//   node bench/page_memory.mjs --snapshots /tmp/heaps   # also a heap snapshot after the first and the last walk
//
// Builds its own sample workspace in a temporary folder and signs its director
// in. Needs Debian's /usr/bin/chromium.
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { parseArgs } from 'node:util'
import { chromium } from 'playwright-core'
import { startStaticServer } from '../ui/tools/serve.mjs'
import { startBridge } from './bridge.mjs'

const ROOT = resolve(import.meta.dirname, '..')
const { values: options } = parseArgs({
  options: {
    binary: { type: 'string', default: join(ROOT, 'build', 'corvantis-crm') },
    dist: { type: 'string', default: join(ROOT, 'ui', 'dist') },
    rounds: { type: 'string', default: '10' },
    'pause-ms': { type: 'string', default: '1500' },
    snapshots: { type: 'string' },
  },
})
const PAGES = JSON.parse(readFileSync(join(ROOT, 'bench', 'window', 'pages.json'), 'utf8'))
const ROUNDS = Number(options.rounds)
const PAUSE_MS = Number(options['pause-ms'])

// Counts the intervals the page has running: one left behind by a page that is
// gone shows as a count that climbs walk after walk.
const COUNT_INTERVALS = `(() => {
  const live = new Set()
  const setter = window.setInterval, clearer = window.clearInterval
  window.setInterval = function (...args) {
    const id = setter.apply(window, args)
    live.add(id)
    return id
  }
  window.clearInterval = function (id) {
    live.delete(id)
    return clearer.call(window, id)
  }
  window.__liveIntervals = () => live.size
})()`

async function signIn(port) {
  const call = async (op, args = {}, token = null) => {
    const response = await fetch(`http://127.0.0.1:${port}/call`, {
      method: 'POST',
      headers: { 'Content-Type': 'text/plain' },
      body: JSON.stringify({ op, args, token }),
    })
    const reply = await response.json()
    if (!reply.ok) throw new Error(`${op}: ${reply.error}`)
    return reply.data
  }
  await call('workspace.start_sample')
  const director = (await call('auth.accounts')).find((account) => account.role === 'admin')
  return (await call('auth.login', { username: director.username, password: director.password })).token
}

async function figures(page, cdp) {
  await page.evaluate(() => {
    for (let i = 0; i < 3; i++) window.gc()
  })
  await cdp.send('HeapProfiler.collectGarbage')
  const heap = await page.evaluate(() => performance.memory.usedJSHeapSize)
  const counters = await cdp.send('Memory.getDOMCounters')
  const intervals = await page.evaluate(() => window.__liveIntervals())
  return { heapMiB: heap / 2 ** 20, ...counters, intervals }
}

async function snapshot(cdp, path) {
  const chunks = []
  const collect = ({ chunk }) => chunks.push(chunk)
  cdp.on('HeapProfiler.addHeapSnapshotChunk', collect)
  await cdp.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false })
  cdp.off('HeapProfiler.addHeapSnapshotChunk', collect)
  writeFileSync(path, chunks.join(''))
}

function print(label, f) {
  console.log(
    `${label.padEnd(16)} heap ${f.heapMiB.toFixed(1).padStart(6)} MiB  documents ${String(f.documents).padStart(3)}  ` +
      `nodes ${String(f.nodes).padStart(6)}  listeners ${String(f.jsEventListeners).padStart(5)}  intervals ${f.intervals}`,
  )
}

const dir = mkdtempSync(join(tmpdir(), 'corvantis-page-memory-'))
const { child: engine, port } = await startBridge(options.binary, dir)
const site = await startStaticServer({ root: options.dist, port: 0 })
const browser = await chromium.launch({
  executablePath: process.env.CORVANTIS_CHROMIUM ?? '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--js-flags=--expose-gc', '--enable-precise-memory-info'],
})
try {
  const token = await signIn(port)
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } })
  await context.route('http://127.0.0.1:5184/call', async (route) =>
    route.fulfill({ response: await route.fetch({ url: `http://127.0.0.1:${port}/call` }) }),
  )
  await context.addInitScript((value) => localStorage.setItem('corvantis.crm.token', value), token)
  await context.addInitScript(COUNT_INTERVALS)
  const page = await context.newPage()
  const cdp = await context.newCDPSession(page)
  await cdp.send('HeapProfiler.enable')
  await page.goto(`${site.url}/`)
  await page.waitForTimeout(PAUSE_MS * 2)
  const go = (path) =>
    page.evaluate((to) => {
      history.pushState(null, '', to)
      dispatchEvent(new PopStateEvent('popstate'))
    }, path)
  console.log(`${PAGES.length} pages, ${ROUNDS} walks, ${PAUSE_MS} ms each`)
  print('home page', await figures(page, cdp))
  for (let round = 1; round <= ROUNDS; round++) {
    for (const path of PAGES) {
      await go(path)
      await page.waitForTimeout(PAUSE_MS)
    }
    await go('/')
    await page.waitForTimeout(PAUSE_MS)
    print(`after walk ${round}`, await figures(page, cdp))
    if (options.snapshots && (round === 1 || round === ROUNDS)) await snapshot(cdp, join(options.snapshots, `walk-${round}.heapsnapshot`))
  }
} finally {
  await browser.close()
  await site.close()
  engine.kill('SIGTERM')
  await new Promise((done) => engine.once('exit', done))
  rmSync(dir, { recursive: true, force: true })
}
