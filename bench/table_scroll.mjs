// Times the kit's DataTable scrolling a page of 2,000 rows in Chromium: the
// kit fixture page of the browser tests (two plain columns), and a register
// page like the leads one (selectable, twelve columns, wider than the page,
// cells drawn by the page's own templates with avatars and pills), each built
// into a temporary folder. The table is scrolled in two ways, one step per frame: from top to bottom in
// 40 jumps, and 60 wheel-sized steps of 120 px. Prints the median and the
// longest gap between frames, how many row elements were made anew while it
// moved, and from Chromium's own counters the layouts (more than one a frame
// means forced ones), and the time in layout and in script per frame. On the
// register page the score column's header is then clicked 30 times (ascending,
// descending, none in turn; the page sorts its 2,000 rows as the reports do):
// the median and longest time from the click to the first frame drawn after it.
//
//   npx vite-node bench/table_scroll.mjs [-- --runs 7]
//
// Needs Debian's /usr/bin/chromium (or CORVANTIS_CHROMIUM).
import { copyFileSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { parseArgs } from 'node:util'
import { build } from 'vite'
import vue from '@vitejs/plugin-vue'
import { startStaticServer } from '../ui/tools/serve.mjs'
import { launchBrowser, REPO } from '../tests/browser/harness.ts'

const { values: options } = parseArgs({ options: { runs: { type: 'string', default: '7' } }, strict: false })
const RUNS = Number(options.runs)
const FIXTURE = join(REPO, 'tests', 'browser', 'fixtures', 'kit')

// The register page: the fixture's document with a table of its own.
const REGISTER = `import '@kit/styles/index.css'
import { computed, createApp, defineComponent, h } from 'vue'
import { createPinia } from 'pinia'
import { createMemoryHistory, createRouter } from 'vue-router'
import { DataTable, StatusPill, UserAvatar, i18nPlugin, loadLanguage, sortRows, useDataTable, useLanguage } from '@kit'

const stages = ['New', 'Contacted', 'Qualified', 'Won', 'Lost']
const rows = Array.from({ length: 2000 }, (_, i) => ({
  id: i + 1, name: 'Lead ' + (i + 1), phone: '+998 90 ' + String(1000000 + i * 37).slice(-7), stage: stages[i % 5],
  course: 'Course ' + (i % 17), owner: 'Agent ' + (i % 9), score: (i * 37) % 100, temperature: ['cold', 'warm', 'hot'][i % 3],
  value: (i + 1) * 1000, source: 'Source ' + (i % 6), city: 'City ' + (i % 11), created: '2026-12-' + String(1 + (i % 28)).padStart(2, '0'),
}))
const ids = ['name', 'phone', 'stage', 'course', 'owner', 'score', 'temperature', 'value', 'source', 'city', 'created', 'id']
const columns = ids.map((id) => ({ id, header: id, width: 150, numeric: id === 'value' || id === 'score', sticky: id === 'name', sortable: true }))

const Page = defineComponent(() => {
  const state = useDataTable({ id: 'bench.register', pageSize: 2000, pageSizes: [2000] })
  const sorted = computed(() => sortRows(rows, state.ordering, 'en'))
  return () =>
    h('main', { style: 'padding:24px;max-width:1100px' }, [
      h(DataTable, { state, columns, rows: sorted.value, rowKey: 'id', total: rows.length, selectable: true, clickable: true, hideToolbar: true }, {
        'cell-name': ({ row }) => h('span', { style: 'display:flex;gap:8px;align-items:center' }, [h(UserAvatar, { name: row.name, size: 24 }), h('b', row.name)]),
        'cell-stage': ({ row }) => h(StatusPill, { label: row.stage, size: 'sm', tone: row.stage === 'Won' ? 'success' : 'neutral' }),
        'cell-owner': ({ row }) => h('span', { style: 'display:flex;gap:6px;align-items:center' }, [h(UserAvatar, { name: row.owner, size: 20 }), row.owner]),
        'cell-temperature': ({ row }) => h(StatusPill, { label: row.temperature, size: 'sm', dot: true }),
      }),
    ])
})

async function start() {
  await loadLanguage('en')
  useLanguage('en')
  const app = createApp(Page)
  app.use(createPinia())
  app.use(createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)*', component: { render: () => null } }] }))
  app.use(i18nPlugin)
  app.mount('#app')
  document.documentElement.dataset.ready = ''
}
void start()
`

async function buildPage(root) {
  const out = mkdtempSync(join(tmpdir(), 'corvantis-table-bench-'))
  await build({
    configFile: false,
    root,
    base: '/',
    logLevel: 'warn',
    plugins: [vue()],
    resolve: { alias: { '@kit': join(REPO, 'packages', 'kit') } },
    build: { outDir: out, emptyOutDir: true, target: 'es2022', chunkSizeWarningLimit: 2000 },
  })
  return out
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b)
  return sorted[Math.floor(sorted.length / 2)] ?? NaN
}

function scrollFrames(page, stride) {
  return page.evaluate(
    (stride) =>
      new Promise((done) => {
        const scroller = document.querySelector('.ui-table__scroller')
        const body = document.querySelector('.ui-table tbody')
        if (!scroller || !body) return done({ median: NaN, worst: NaN, made: NaN })
        let made = 0
        const watcher = new MutationObserver((records) => {
          for (const record of records) for (const node of record.addedNodes) if (node.nodeName === 'TR') made++
        })
        watcher.observe(body, { childList: true })
        scroller.scrollTop = 0
        const gaps = []
        let last = performance.now()
        let step = 0
        const tick = (now) => {
          gaps.push(now - last)
          last = now
          const steps = stride ? 60 : 40
          ++step
          scroller.scrollTop = stride ? step * stride : ((scroller.scrollHeight - scroller.clientHeight) * step) / steps
          if (step < steps) requestAnimationFrame(tick)
          else {
            watcher.disconnect()
            const sorted = gaps.slice(1).sort((a, b) => a - b)
            done({ median: sorted[Math.floor(sorted.length / 2)], worst: sorted[sorted.length - 1], made })
          }
        }
        requestAnimationFrame(tick)
      }),
    stride,
  )
}

// Clicks the score column's header `clicks` times, one click a settled frame,
// and times each from the click to the first frame drawn after it.
function sortClicks(clicks) {
  const frame = () => new Promise((done) => requestAnimationFrame(() => done(performance.now())))
  const button = [...document.querySelectorAll('.ui-table__sort')].find((b) => b.textContent.trim().startsWith('score'))
  return (async () => {
    const times = []
    for (let i = 0; i < clicks; i++) {
      await frame()
      await frame()
      const start = performance.now()
      button.click()
      // The rows are patched before this frame's paint; the next frame starts after it.
      await frame()
      times.push((await frame()) - start)
    }
    return times
  })()
}

// The register page: the fixture's document and its own script, in a folder
// under node_modules so that its imports resolve as the fixture's do.
const registerRoot = mkdtempSync(join(REPO, 'node_modules', '.table-scroll-'))
copyFileSync(join(FIXTURE, 'index.html'), join(registerRoot, 'index.html'))
writeFileSync(join(registerRoot, 'main.js'), REGISTER)
const pages = [
  ['fixture', await buildPage(FIXTURE)],
  ['register', await buildPage(registerRoot)],
]
const browser = await launchBrowser()
try {
  for (const [pageName, out] of pages) {
  const server = await startStaticServer({ root: out, port: 0 })
  const page = await browser.context.newPage()
  await page.setViewportSize({ width: 1200, height: 900 })
  await page.goto(`${server.url}/`)
  await page.waitForSelector('html[data-ready]')
  await page.waitForSelector('.ui-table tbody tr td')
  const cdp = await browser.context.newCDPSession(page)
  await cdp.send('Performance.enable')
  const metrics = async () =>
    Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]))
  for (const [name, stride] of [['top to bottom in 40 jumps', 0], ['60 wheel steps of 120 px', 120]]) {
    const runs = []
    for (let run = 0; run < RUNS; run++) {
      // Back at the top and settled before each run.
      await page.$eval('.ui-table__scroller', (el) => (el.scrollTop = 0))
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))))
      const before = await metrics()
      const pass = await scrollFrames(page, stride)
      const after = await metrics()
      const frames = stride ? 60 : 40
      pass.layouts = after.LayoutCount - before.LayoutCount
      pass.layoutMs = ((after.LayoutDuration - before.LayoutDuration) * 1000) / frames
      pass.scriptMs = ((after.ScriptDuration - before.ScriptDuration) * 1000) / frames
      runs.push(pass)
    }
    const frame = median(runs.map((r) => r.median)).toFixed(1)
    const worst = median(runs.map((r) => r.worst)).toFixed(0)
    const made = median(runs.map((r) => r.made))
    const layouts = median(runs.map((r) => r.layouts))
    const layoutMs = median(runs.map((r) => r.layoutMs)).toFixed(2)
    const scriptMs = median(runs.map((r) => r.scriptMs)).toFixed(2)
    console.log(
      `${pageName}, 2,000 rows, ${name}, ${RUNS} runs: frame ${frame} ms (worst ${worst} ms), ${made} rows made, ` +
        `${layouts} layouts per pass; per frame ${layoutMs} ms layout, ${scriptMs} ms script`,
    )
  }
  if (pageName === 'register') {
    const times = await page.evaluate(sortClicks, 30)
    const sorted = [...times].sort((a, b) => a - b)
    console.log(
      `${pageName}, 2,000 rows, sort by a header click, ${times.length} clicks: ` +
        `median ${median(times).toFixed(1)} ms, longest ${sorted[sorted.length - 1].toFixed(1)} ms to the next frame`,
    )
  }
  await page.close()
  await server.close()
  }
} finally {
  await browser.close()
  for (const [, out] of pages) rmSync(out, { recursive: true, force: true })
  rmSync(registerRoot, { recursive: true, force: true })
}
