// The records the shell itself reads. Pages describe the rest of what they
// receive next to their own queries.

export interface User {
  id: number
  username: string
  full_name: string
  role: string
  active?: boolean
  [key: string]: unknown
}

export interface Stage {
  id: number
  key: string
  name: string
  position: number
  kind: string
  [key: string]: unknown
}

export interface CatalogEntry {
  id: number
  [key: string]: unknown
}

export interface Catalog {
  stages: Stage[]
  sources: CatalogEntry[]
  courses: CatalogEntry[]
  users: User[]
}

export interface Settings {
  centre_name?: string
  is_demo?: boolean
  [key: string]: unknown
}

export interface WorkspaceFeatures {
  ai: boolean
  sms: boolean
  email: boolean
  push: boolean
  recordings: boolean
  transcription: boolean
}

export interface WorkspaceStatus {
  /** new, sample or centre */
  mode: string
  centre?: { name?: string; url?: string; [key: string]: unknown } | null
  features?: WorkspaceFeatures
  [key: string]: unknown
}

export interface Badges {
  inbox: number
  tasks: number
  queue: number
  notifications: number
}

export interface LoginReply {
  user: User
  token: string
}

export interface SavedFile {
  folder: string
  name: string
}
