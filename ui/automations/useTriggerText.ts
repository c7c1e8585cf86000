import { useI18n } from '@kit'
import { useCrmStore } from '../api'
import type { AutomationTrigger } from '../api/records/automations'
import { TRIGGER_TYPES, TRIGGER_WAIT } from './automations'

/** One line saying what starts an automation, in the interface's language. */
export function useTriggerText(): (trigger: AutomationTrigger | null | undefined) => string {
  const { t } = useI18n()
  const crm = useCrmStore()
  return (trigger) => {
    const type = trigger?.type
    if (!trigger || !type || !TRIGGER_TYPES.includes(type)) return t('crm.automations.trigger.none')
    const wait = TRIGGER_WAIT[type]
    if (wait) {
      const n = typeof trigger[wait.member] === 'number' ? (trigger[wait.member] as number) : wait.fallback
      return t(`crm.automations.triggerText.${type}`, { n })
    }
    if (type === 'stage_changed' && trigger.stage_key)
      return t('crm.automations.triggerText.stage_into', { stage: crm.stage(trigger.stage_key)?.name ?? trigger.stage_key })
    if (type === 'lead_created' && trigger.source_key) {
      const source = crm.sources.find((entry) => entry.key === trigger.source_key)
      return t('crm.automations.triggerText.lead_from', { source: typeof source?.name === 'string' ? source.name : trigger.source_key })
    }
    return t(`crm.automations.triggerText.${type}`)
  }
}
