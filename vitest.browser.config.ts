import { defineConfig } from 'vitest/config'

// Whole-page tests: a real Chromium against the built interface and, where it
// exists, the real engine bridge. They run one file at a time.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['tests/browser/**/*.test.ts'],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
})
