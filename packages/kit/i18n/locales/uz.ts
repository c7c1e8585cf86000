import type en from './en'

export default {
  'shell.crash.title': 'Bu sahifada muammo yuz berdi',
  'shell.crash.hint':
    "Serverda hech narsa yo‘qolmadi. Sahifani qayta yuklang; agar yana takrorlansa, administratorga nima qilayotganingizni ayting.",
  'shell.crash.reload': 'Sahifani qayta yuklash',
  'shell.notFound.title': 'Bu manzilda hech narsa yo‘q',
  'shell.notFound.hint': 'Sahifa ko‘chirilgan yoki havola xato yozilgan bo‘lishi mumkin.',
  'shell.notFound.home': 'Bosh sahifaga o‘tish',
  'shell.inbox.notifications': 'Bildirishnomalar',
  'common.dismiss': 'Yopish',
  'common.confirm': 'Tasdiqlash',
  'common.cancel': 'Bekor qilish',
  'common.reason': 'Sabab',
  'common.reasonPlaceholder': 'Sababini yozing. Ular buni ko‘radi.',
  'common.reasonNotePlaceholder': 'Xohlasangiz, tafsilot qo‘shing',
  'common.confirm.reasonRequired': 'Sababini yozing',
} satisfies Record<keyof typeof en, string>
