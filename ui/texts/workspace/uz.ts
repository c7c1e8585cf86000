import type en from './en'

export default {
  'crm.welcome.addressHint': 'Markazingiz manzili, masalan centre.example.uz, boshida admin. yoki staff. siz.',
  'crm.welcome.accountHint': 'Markazda foydalanadigan hisobingiz bilan kiring.',
  'crm.welcome.linking': 'Markazga kirilmoqda va ish joyi tayyorlanmoqda…',
  'crm.signIn.centre': '{name} hisobingiz bilan kiring.',
  'crm.signIn.offlineHint': 'Markaz bilan aloqa bo‘lmasa, shu ish joyidagi oxirgi kirishdagi parol ishlaydi.',
} satisfies Record<keyof typeof en, string>
