import type { Catalogue, Language } from '@kit'

// The desk's namespace catalogues, one folder per area with a file per
// language. Each language loads its sixteen catalogues together.

export const NAMESPACES = [
  'automations',
  'calls',
  'campaigns',
  'common',
  'home',
  'inbox',
  'leads',
  'library',
  'pipeline',
  'reports',
  'settings',
  'shell',
  'lumoai',
  'tasks',
  'team',
  'workspace',
] as const

const files = import.meta.glob<{ default: Catalogue }>('./*/*.ts')

export async function loadNamespaces(lang: Language): Promise<Catalogue> {
  const loaded = await Promise.all(
    NAMESPACES.map((namespace) => {
      const load = files[`./${namespace}/${lang}.ts`]
      if (!load) throw new Error(`no ${lang} texts for ${namespace}`)
      return load()
    }),
  )
  return Object.assign({}, ...loaded.map((module) => module.default)) as Catalogue
}
