import { existsSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { endScratch, removeScratchFolder, runEngineOn, scratchFolder } from './engineProcess'

// What a test file leaves when it ends: a file whose test failed before its
// own clean-up still ends its engines and removes its scratch folders.

describe('a file that ends', () => {
  it('ends the engine it left running and removes its workspace', async () => {
    const workspace = scratchFolder('corvantis-left-')
    expect(workspace.startsWith(join(tmpdir(), 'corvantis-left-'))).toBe(true)
    // Never halted, as by a test that failed before its clean-up.
    const engine = await runEngineOn(workspace)
    expect((await engine.call('auth.accounts')).ok).toBe(true)
    expect(existsSync(join(workspace, 'crm.db'))).toBe(true)

    await endScratch()

    expect(existsSync(workspace)).toBe(false)
    await expect(engine.call('auth.accounts')).rejects.toThrow()
  })

  it('removes a folder at once when asked, and only that one', async () => {
    const early = scratchFolder('corvantis-early-')
    const kept = scratchFolder('corvantis-kept-')
    writeFileSync(join(early, 'recording.webm'), 'bytes')
    removeScratchFolder(early)
    expect(existsSync(early)).toBe(false)
    expect(existsSync(kept)).toBe(true)
    await endScratch()
    expect(existsSync(kept)).toBe(false)
  })
})
