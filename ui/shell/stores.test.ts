import { beforeEach, describe, expect, it } from 'vitest'
import { stageFixture, userFixture } from '../api/leadFixture'
import { createPinia, setActivePinia } from 'pinia'
import { useUiStore } from '@kit/theme/lookAndFeel'
import { openComposer, openNewLead, openTaskDialog, useDialogStore } from '../api/actions'
import { useCrmStore } from '../api/crm'
import { usePaletteStore } from './palette'
import { resetStores } from './stores'

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
})

describe('resetStores after signing out', () => {
  it('forgets the person, their badges and catalogue, and closes every shared dialog and the palette', () => {
    const crm = useCrmStore()
    crm.user = userFixture(3, { username: 'aziz', full_name: 'Aziz Rakhimov', role: 'agent' })
    crm.badges = { inbox: 2, tasks: 5, queue: 1, notifications: 4 }
    crm.catalog = { stages: [stageFixture(1, 'new', 'open', { name: 'New' })], sources: [], courses: [], users: [] }
    crm.setWorkspace({ mode: 'sample' })
    openComposer({ leadId: 9, channel: 'sms', templateId: 2, body: 'Salom' })
    openNewLead('+998901234567')
    openTaskDialog({ leadId: 9, taskId: 4 })
    usePaletteStore().show('madina')
    useUiStore().shortcutsOpen = true

    resetStores()

    expect([crm.user, crm.badges, crm.catalog.stages, crm.workspace, crm.workspaceChecked]).toEqual([
      null,
      { inbox: 0, tasks: 0, queue: 0, notifications: 0 },
      [],
      null,
      false,
    ])
    const dialogs = useDialogStore()
    expect({ ...dialogs.composer }).toEqual({ open: false, leadId: null, channel: null, templateId: null, body: '' })
    expect({ ...dialogs.newLeadDialog }).toEqual({ open: false, phone: '' })
    expect({ ...dialogs.taskDialog }).toEqual({ open: false, leadId: null, taskId: null })
    expect([usePaletteStore().open, usePaletteStore().initialQuery]).toEqual([false, ''])
    expect(useUiStore().shortcutsOpen).toBe(false)
  })

  it('keeps the look-and-feel preferences the person chose on this computer', () => {
    const ui = useUiStore()
    ui.setDensity('compact')
    ui.setBrand('leaf')
    ui.setSidebarCollapsed(true)

    resetStores()

    expect([ui.density, ui.brand, ui.sidebarCollapsed]).toEqual(['compact', 'leaf', true])
  })
})
