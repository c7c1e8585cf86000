import { computed, type ComputedRef, type Ref } from 'vue'
import { defineStore } from 'pinia'
import { currentLanguage } from '../i18n/i18n'
import { useNow } from './clock'
import { todayIn } from './days'
import { formatDay, formatInstant, formatRange, formatRelative, type DayStyle, type InstantMode } from './dates'
import {
  approxMoney,
  formatCount,
  formatDelta,
  formatMinutes,
  formatMoney,
  formatNumber,
  formatPercent,
  type Currency,
  type MoneyOptions,
} from './format'

/** The workspace's clock zone and currency. */
export const useCompanyStore = defineStore('company', () => {
  const timezone = 'Asia/Tashkent'
  const currency: Currency = 'UZS'
  return { timezone, currency }
})

/** Today on the company's clock, following the shared 30-second clock. */
export function useToday(): ComputedRef<string> {
  const company = useCompanyStore()
  const clock: Readonly<Ref<number>> = useNow()
  return computed(() => todayIn(company.timezone, clock.value))
}

export interface Formatters {
  lang: ComputedRef<'uz' | 'ru' | 'en'>
  money: (value: unknown, currency?: Currency, options?: MoneyOptions) => string
  approx: (value: unknown, currency: Currency) => string
  number: (value: unknown, digits?: number) => string
  percent: (value: unknown, digits?: number) => string
  delta: (value: unknown, digits?: number) => string
  count: (n: number, max?: number) => string
  duration: (minutes: unknown) => string
  day: (day: string, style?: DayStyle) => string
  instant: (value: string | number | Date | null | undefined, mode?: InstantMode) => string
  relative: (value: string | number | Date | null | undefined, now?: number) => string
  range: (range: { from: string; to: string }) => string
}

/** Formatters bound to the language in use and the company's zone and currency. */
export function useFormat(): Formatters {
  const company = useCompanyStore()
  const lang = computed(() => {
    const language = currentLanguage()
    return language === 'ru' || language === 'en' ? language : 'uz'
  })
  return {
    lang,
    money: (value, currency = company.currency, options) => formatMoney(value, currency, lang.value, options),
    approx: (value, currency) => approxMoney(value, currency, lang.value),
    number: (value, digits = 0) => formatNumber(value, lang.value, digits),
    percent: (value, digits = 0) => formatPercent(value, lang.value, digits),
    delta: (value, digits = 1) => formatDelta(value, lang.value, digits),
    count: formatCount,
    duration: (minutes) => formatMinutes(minutes, lang.value),
    day: (day, style) => formatDay(day, lang.value, style),
    instant: (value, mode) => formatInstant(value, company.timezone, lang.value, mode),
    relative: (value, now) => formatRelative(value, company.timezone, lang.value, now),
    range: (range) => formatRange(range, lang.value),
  }
}
