// The kit's base texts in English; every other language has the same keys.
export default {
  'shell.crash.title': 'This page ran into a problem',
  'shell.crash.hint':
    'Nothing was lost on the server. Reload the page; if it happens again, tell the administrator what you were doing.',
  'shell.crash.reload': 'Reload the page',
  'shell.notFound.title': 'There is nothing at this address',
  'shell.notFound.hint': 'The page may have moved, or the link was mistyped.',
  'shell.notFound.home': 'Go to the start page',
  'shell.inbox.notifications': 'Notifications',
  'common.dismiss': 'Dismiss',
  'common.confirm': 'Confirm',
  'common.cancel': 'Cancel',
  'common.reason': 'Reason',
  'common.reasonPlaceholder': 'Tell them why. They will see this.',
  'common.reasonNotePlaceholder': 'Add a detail, if you like',
  'common.confirm.reasonRequired': 'Write a reason',
} as const
