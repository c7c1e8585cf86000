import type { Stage } from '../../api/types'
import type { ConfirmAnswer, ConfirmRequest } from '../../common/confirm'
import { chipLabels, lostReasonChips } from '../../common/lostReasons'
import { stagePick } from './leadPanel'

// Picking a stage on the stepper: a lost stage asks for its reason and a won
// stage for a confirmation before anything is sent; an open stage moves at once.

export interface StageMove {
  stageKey: string
  lostReason: string | null
}

export interface MoveAsk {
  confirm: (request: ConfirmRequest) => Promise<ConfirmAnswer | null>
  t: (key: string, values?: Record<string, unknown>) => string
}

/** The move to send for a picked stage, or null when nothing should be sent. */
export async function askStageMove(
  stage: Pick<Stage, 'key' | 'kind'>,
  lead: { name: string; stageKey: string },
  busy: boolean,
  { confirm, t }: MoveAsk,
): Promise<StageMove | null> {
  const pick = stagePick(stage, lead.stageKey, busy)
  if (pick === 'ignore') return null
  if (pick === 'move') return { stageKey: stage.key, lostReason: null }
  if (pick === 'askWon') {
    const answer = await confirm({
      title: t('crm.lead.won.title', { name: lead.name }),
      message: t('crm.lead.won.message'),
      confirmLabel: t('crm.lead.won.confirm'),
    })
    return answer ? { stageKey: stage.key, lostReason: null } : null
  }
  const answer = await confirm({
    title: t('crm.lead.lost.title', { name: lead.name }),
    message: t('crm.lead.lost.message'),
    confirmLabel: t('crm.lead.lost.confirm'),
    tone: 'danger',
    reason: 'required',
    reasonLabel: t('crm.lead.lost.reasonLabel'),
    reasonChips: lostReasonChips(chipLabels(t)),
    reasonOther: t('crm.lead.lost.chip.other'),
  })
  return answer ? { stageKey: stage.key, lostReason: answer.reason } : null
}
