// How much of the built interface is the component kit, and where the chart
// library lands. Builds the interface with the project's own configuration into
// outDir, or a scratch folder of the system's temporary folder that goes once
// it is measured, and adds up the rendered size of every module by where it
// comes from.
//
//   node bench/kit_bundle.mjs [outDir]
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { build } from 'vite'

const scratch = process.argv[2] ? null : mkdtempSync(join(tmpdir(), 'corvantis-kit-bundle-'))
const outDir = process.argv[2] ?? scratch
// Minified bytes of each chunk, shared out among its modules by their rendered size.
const bySource = { kit: 0, interface: 0, echarts: 0, 'other libraries': 0 }
const chunks = []

function sourceOf(id) {
  if (id.includes('/node_modules/echarts/') || id.includes('/node_modules/zrender/')) return 'echarts'
  if (id.includes('/node_modules/')) return 'other libraries'
  if (id.includes('/packages/kit/')) return 'kit'
  return 'interface'
}

const measure = {
  name: 'kit-bundle-measure',
  apply: 'build',
  generateBundle(_, bundle) {
    for (const chunk of Object.values(bundle)) {
      if (chunk.type !== 'chunk') continue
      let echarts = 0
      const modules = Object.entries(chunk.modules)
      const rendered = modules.reduce((sum, [, m]) => sum + m.renderedLength, 0) || 1
      for (const [id, module] of modules) {
        const source = sourceOf(id)
        const bytes = (chunk.code.length * module.renderedLength) / rendered
        bySource[source] += bytes
        if (source === 'echarts') echarts += bytes
      }
      chunks.push({ name: chunk.fileName, bytes: chunk.code.length, echarts, entry: chunk.isEntry, imports: chunk.imports })
    }
  },
}

try {
  await build({ configFile: 'vite.config.ts', logLevel: 'warn', plugins: [measure], build: { outDir, emptyOutDir: true } })
} finally {
  if (scratch) rmSync(scratch, { recursive: true, force: true })
}

const total = Object.values(bySource).reduce((a, b) => a + b, 0)
const kb = (n) => `${(n / 1024).toFixed(1)} KiB`
console.log(`built JavaScript: ${kb(total)} in ${chunks.length} chunks`)
for (const [source, bytes] of Object.entries(bySource)) {
  console.log(`  ${source.padEnd(16)} ${kb(bytes).padStart(11)}  ${((100 * bytes) / (total || 1)).toFixed(1)}%`)
}
const withCharts = chunks.filter((c) => c.echarts > 0)
const entries = chunks.filter((c) => c.entry)
const staticallyReached = new Set()
const walk = (name) => {
  if (staticallyReached.has(name)) return
  staticallyReached.add(name)
  for (const next of chunks.find((c) => c.name === name)?.imports ?? []) walk(next)
}
entries.forEach((c) => walk(c.name))
for (const c of withCharts) {
  const eager = staticallyReached.has(c.name) ? 'loaded with the entry' : 'loaded lazily'
  console.log(`chart library chunk: ${c.name} ${kb(c.bytes)} (${kb(c.echarts)} of it echarts), ${eager}`)
}
if (withCharts.length === 0) console.log('chart library: in no chunk (no page shows a chart yet)')
