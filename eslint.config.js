import pluginVue from 'eslint-plugin-vue'
import { defineConfigWithVueTs, vueTsConfigs } from '@vue/eslint-config-typescript'
import globals from 'globals'
import skipFormatting from 'eslint-config-prettier/flat'

export default defineConfigWithVueTs(
  { ignores: ['ui/dist/**', 'node_modules/**', 'build/**', 'src/**', 'tests/**/*.cpp', 'bench/**', 'app/**', 'scripts/**'] },
  pluginVue.configs['flat/recommended'],
  vueTsConfigs.recommendedTypeChecked,
  {
    rules: {
      'vue/multi-word-component-names': 'off',
      '@typescript-eslint/consistent-type-imports': 'error',
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_' }],
      // A value cast through `unknown` hides a record that disagrees with its type.
      'no-restricted-syntax': [
        'error',
        { selector: 'TSAsExpression > TSAsExpression.expression', message: 'Give the value its type instead of casting it twice.' },
      ],
    },
  },
  // A feature's reads and writes live in its queries.ts (the shared ones in
  // ui/api), so its cache keys and what each write makes stale are in one place.
  {
    files: ['ui/**/*.ts', 'ui/**/*.vue'],
    ignores: ['ui/*/queries.ts', 'ui/api/**', 'ui/**/*.test.ts'],
    rules: {
      'no-restricted-imports': [
        'error',
        {
          paths: [
            {
              name: '@tanstack/vue-query',
              importNames: ['useQuery', 'useQueries', 'useInfiniteQuery', 'useMutation'],
              message: "Read and write through the feature's queries.ts.",
            },
          ],
        },
      ],
    },
  },
  {
    files: ['ui/public/**/*.js', 'ui/tools/**/*.mjs'],
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
    rules: vueTsConfigs.disableTypeChecked[0].rules,
  },
  {
    files: ['tests/browser/**/*.ts', 'vite.config.ts', 'vitest*.config.ts', 'eslint.config.js'],
    languageOptions: { globals: globals.node },
  },
  // Prettier lays the code out (scripts/check_format); the linter leaves layout to it.
  skipFormatting,
)
