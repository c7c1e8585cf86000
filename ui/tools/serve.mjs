// A small static server for the built interface on the loopback address, with
// the same fallback as the desktop window: an address that names no file is
// answered with the entry page, so the routes can be reloaded.
//
//   node ui/tools/serve.mjs [--port 5183] [--root ui/dist]
import { createServer } from 'node:http'
import { readFile, stat } from 'node:fs/promises'
import { extname, join, normalize, resolve, sep } from 'node:path'
import { fileURLToPath } from 'node:url'

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
}

async function fileAt(root, path) {
  const full = normalize(join(root, path))
  if (full !== root && !full.startsWith(root + sep)) return null
  try {
    return (await stat(full)).isFile() ? full : null
  } catch {
    return null
  }
}

/**
 * Serves `root` on 127.0.0.1:`port` (0 picks a free port).
 * @param {{ root: string, port?: number }} options
 * @returns {Promise<{ url: string, port: number, close: () => Promise<void> }>}
 */
export async function startStaticServer({ root, port = 0 }) {
  const base = resolve(root)
  const server = createServer((request, response) => {
    void (async () => {
      let path = '/'
      try {
        path = decodeURIComponent(new URL(request.url ?? '/', 'http://127.0.0.1').pathname)
      } catch {
        path = '/'
      }
      const trimmed = path.replace(/\/+$/, '').replace(/^\/+/, '')
      const found =
        (trimmed && (await fileAt(base, trimmed))) ||
        (trimmed && (await fileAt(base, trimmed + '.html'))) ||
        (trimmed && (await fileAt(base, join(trimmed, 'index.html')))) ||
        (await fileAt(base, 'index.html'))
      if (!found) {
        response.writeHead(404).end()
        return
      }
      const body = await readFile(found)
      response.writeHead(200, { 'Content-Type': TYPES[extname(found)] ?? 'text/html; charset=utf-8' })
      response.end(request.method === 'HEAD' ? undefined : body)
    })().catch(() => {
      response.writeHead(500).end()
    })
  })
  await new Promise((done, fail) => {
    server.once('error', fail)
    server.listen(port, '127.0.0.1', () => done(undefined))
  })
  const address = server.address()
  const actual = typeof address === 'object' && address ? address.port : port
  return {
    url: `http://127.0.0.1:${actual}`,
    port: actual,
    close: () => new Promise((done) => server.close(() => done(undefined))),
  }
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const argument = (name, fallback) => {
    const index = process.argv.indexOf(name)
    return index >= 0 && process.argv[index + 1] ? process.argv[index + 1] : fallback
  }
  const here = fileURLToPath(new URL('.', import.meta.url))
  const server = await startStaticServer({
    root: argument('--root', join(here, '..', 'dist')),
    port: Number(argument('--port', '5183')),
  })
  console.log(`Corvantis CRM interface: ${server.url}/`)
}
