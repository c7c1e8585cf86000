import type en from './en'

export default {
  'crm.welcome.addressHint': 'Адрес вашего центра, например centre.example.uz, без admin. или staff. в начале.',
  'crm.welcome.accountHint': 'Войдите с учётной записью, которой пользуетесь в центре.',
  'crm.welcome.linking': 'Входим в центр и готовим рабочее место…',
  'crm.signIn.centre': 'Войдите с учётной записью {name}.',
  'crm.signIn.offlineHint': 'Если центр недоступен, подойдёт пароль последнего входа на этом рабочем месте.',
} satisfies Record<keyof typeof en, string>
