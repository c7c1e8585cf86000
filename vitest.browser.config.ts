import { availableParallelism } from 'node:os'
import { defineConfig } from 'vitest/config'

// Whole-page tests: a real Chromium against the built interface and, where it
// exists, the real engine bridge. Files run side by side, one worker per core
// the run may use, two at least and four at most (a shared machine): each file starts its own engine, static
// server and browser on ports they choose themselves (port 0), each on
// temporary folders of its own, so two files share neither. Most of a file's
// time is spent waiting on its browser and engine, which is why two workers
// pay even on one core.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['tests/browser/**/*.test.ts'],
    globalSetup: ['tests/browser/sampleSetup.ts'],
    setupFiles: ['tests/browser/scratchCleanup.ts'],
    // A deadline for a test that hangs, not a budget: a whole page flow on a
    // busy two-core machine has taken over a minute.
    testTimeout: 180_000,
    hookTimeout: 180_000,
    pool: 'forks',
    fileParallelism: true,
    maxWorkers: Math.min(4, Math.max(2, availableParallelism())),
    minWorkers: 1,
  },
})
