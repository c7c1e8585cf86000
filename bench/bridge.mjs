// The engine's bridge for the Chromium benches: started on port 0, so that the
// engine binds a free port itself and no other program can take it between a
// probe and the bind; the port is read from the line the engine announces.
import { spawn } from 'node:child_process'

const ANNOUNCED = /bridge on http:\/\/127\.0\.0\.1:(\d+)/

/** Starts `binary --bridge 0` on the workspace `dir`; `{ child, port }` once it listens. */
export async function startBridge(binary, dir) {
  const child = spawn(binary, ['--bridge', '0'], {
    env: { ...process.env, CORVANTIS_CRM_DIR: dir },
    stdio: ['ignore', 'pipe', 'inherit'],
  })
  const port = await new Promise((done, fail) => {
    let output = ''
    child.stdout.on('data', (chunk) => {
      output += chunk.toString()
      const found = ANNOUNCED.exec(output)
      if (found) done(Number(found[1]))
    })
    child.once('exit', (code) => fail(new Error(`the engine ended with code ${code}`)))
  })
  return { child, port }
}
