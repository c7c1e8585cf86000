import { computed, ref } from 'vue'
import { defineStore } from 'pinia'
import { currentLanguage } from '@kit/i18n/i18n'
import { appQueryClient, CATALOG_KEY, followCachedCatalog, readCatalog } from './catalogCache'
import { EngineError, setToken } from './engine'
import { engineApi } from './engineApi'
import type { Badges, Catalog, Settings, User, WorkspaceFeatures, WorkspaceStatus } from './types'

const NO_FEATURES: WorkspaceFeatures = {
  ai: false,
  sms: false,
  email: false,
  push: false,
  recordings: false,
  transcription: false,
}

function emptyCatalog(): Catalog {
  return { stages: [], sources: [], courses: [], users: [] }
}

function emptyBadges(): Badges {
  return { inbox: 0, tasks: 0, queue: 0, notifications: 0 }
}

/**
 * The signed-in user, the workspace's settings and status, and the navigation
 * badges; the catalog as the query cache holds it, with its lookups.
 */
export const useCrmStore = defineStore('crm', () => {
  const cache = appQueryClient()
  const cached = followCachedCatalog(cache)
  const user = ref<User | null>(null)
  const catalog = computed<Catalog>({
    get: () => cached.value ?? emptyCatalog(),
    set: (next) => void cache.setQueryData(CATALOG_KEY, next),
  })
  const settings = ref<Settings | null>(null)
  const badges = ref<Badges>(emptyBadges())
  const workspace = ref<WorkspaceStatus | null>(null)
  const workspaceChecked = ref(false)
  /** True while the events poll cannot reach the engine at all. */
  const coreDown = ref(false)

  const isAdmin = computed(() => user.value?.role === 'admin')
  const mode = computed(() => workspace.value?.mode ?? null)
  const isCentre = computed(() => mode.value === 'centre')
  const isSample = computed(() => mode.value === 'sample' || (mode.value === null && settings.value?.is_demo === true))
  const features = computed<WorkspaceFeatures>(() => workspace.value?.features ?? NO_FEATURES)
  const stages = computed(() => [...catalog.value.stages].sort((a, b) => a.position - b.position))
  const openStages = computed(() => stages.value.filter((stage) => stage.kind === 'open'))
  const sources = computed(() => catalog.value.sources)
  const courses = computed(() => catalog.value.courses)
  const team = computed(() => catalog.value.users.filter((member) => member.active === true))
  const agents = computed(() => team.value.filter((member) => member.role === 'agent'))
  /** True while the engine builds its kept figures: counts read now would be wrong. */
  const preparing = computed(() => workspace.value?.preparing === true)
  const centreName = computed(() => workspace.value?.centre?.name || settings.value?.centre_name || '')

  const stage = (key: string) => catalog.value.stages.find((entry) => entry.key === key)
  const stageById = (id: number) => catalog.value.stages.find((entry) => entry.id === id)
  const member = (id: number) => catalog.value.users.find((entry) => entry.id === id)
  const course = (id: number) => catalog.value.courses.find((entry) => entry.id === id)
  const source = (id: number) => catalog.value.sources.find((entry) => entry.id === id)
  const memberName = (id: number) => member(id)?.full_name ?? ''

  async function reload(): Promise<void> {
    const [nextCatalog, nextSettings] = await Promise.all([readCatalog(), engineApi.settings.get()])
    catalog.value = nextCatalog
    settings.value = nextSettings
  }

  function setWorkspace(status: WorkspaceStatus | null): void {
    workspace.value = status
  }

  async function loadWorkspace(): Promise<WorkspaceStatus | null> {
    try {
      const lang = currentLanguage()
      setWorkspace(await engineApi.workspace.status(lang === 'uz' || lang === 'ru' ? lang : 'en'))
    } catch {
      // The mode stays as it was; the sign-in page tells an engine that is away.
    } finally {
      workspaceChecked.value = true
    }
    return workspace.value
  }

  async function adopt(next: User, nextToken: string): Promise<User> {
    setToken(nextToken)
    user.value = next
    await reload()
    void loadWorkspace()
    return next
  }

  async function signIn(username: string, password: string, newPassword?: string): Promise<User> {
    const reply = await engineApi.auth.login(username, password, newPassword)
    return adopt(reply.user, reply.token)
  }

  function forget(): void {
    setToken(null)
    user.value = null
  }

  async function restore(): Promise<boolean> {
    let me: User | null
    try {
      me = await engineApi.auth.me()
    } catch (error) {
      if (error instanceof EngineError && error.code !== 'unauthorized') return false
      forget()
      return false
    }
    if (!me) {
      forget()
      return false
    }
    user.value = me
    await reload()
    return true
  }

  async function signOut(): Promise<void> {
    try {
      await engineApi.auth.logout()
    } catch {
      // Signing out locally matters more than telling the engine.
    }
    forget()
  }

  function $reset(): void {
    user.value = null
    cache.removeQueries({ queryKey: CATALOG_KEY, exact: true })
    settings.value = null
    badges.value = emptyBadges()
    workspace.value = null
    workspaceChecked.value = false
    coreDown.value = false
  }

  return {
    user,
    catalog,
    settings,
    badges,
    workspace,
    workspaceChecked,
    coreDown,
    preparing,
    isAdmin,
    mode,
    isCentre,
    isSample,
    features,
    stages,
    openStages,
    sources,
    courses,
    team,
    agents,
    centreName,
    stage,
    stageById,
    member,
    course,
    source,
    memberName,
    reload,
    loadWorkspace,
    setWorkspace,
    adopt,
    signIn,
    restore,
    signOut,
    forget,
    $reset,
  }
})
