import type en from './en'

export default {
  'shell.crash.title': 'На этой странице произошла ошибка',
  'shell.crash.hint':
    'На сервере ничего не потеряно. Перезагрузите страницу; если это повторится, расскажите администратору, что вы делали.',
  'shell.crash.reload': 'Перезагрузить страницу',
  'shell.notFound.title': 'По этому адресу ничего нет',
  'shell.notFound.hint': 'Возможно, страница переехала или в ссылке опечатка.',
  'shell.notFound.home': 'На начальную страницу',
  'shell.inbox.notifications': 'Уведомления',
  'common.dismiss': 'Закрыть',
  'common.confirm': 'Подтвердить',
  'common.cancel': 'Отмена',
  'common.reason': 'Причина',
  'common.reasonPlaceholder': 'Объясните причину. Её увидят.',
  'common.reasonNotePlaceholder': 'Добавьте подробности, если хотите',
  'common.confirm.reasonRequired': 'Напишите причину',
} satisfies Record<keyof typeof en, string>
