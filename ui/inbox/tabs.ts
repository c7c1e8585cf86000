import type { PageTab } from '@kit'

// The inbox's two views: the conversations with families, and the messages
// that went out (or wait to, or failed) with the channels' figures.

export function inboxTabs(t: (key: string) => string): PageTab[] {
  return [
    { id: 'conversations', label: t('crm.inbox.tab.conversations'), to: '/inbox' },
    { id: 'sent', label: t('crm.inbox.tab.sent'), to: '/inbox/sent' },
  ]
}
