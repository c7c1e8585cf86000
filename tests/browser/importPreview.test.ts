import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { sampleSuiteForFlows, waitForToast } from './harness'
import { onScreen, snapshot } from './measure'

// A sheet of fifty enquiries pasted into the import dialog: before anything
// is imported the person sees every row that stays out and why (no name, no
// usable number, a number already in the register, a repeat of an earlier
// row), and only the rest is counted as ready and sent.

const suite = sampleSuiteForFlows(['admin'])

type Language = 'en' | 'ru' | 'uz'

const TEXTS: Record<
  Language,
  { ready: string; left: string; done: string; name: string; phone: string; known: string; repeat: (row: number) => string }
> = {
  en: {
    ready: '40 leads ready to import',
    left: '10 rows left out',
    done: '40 created, 0 skipped as duplicates',
    name: 'No name',
    phone: 'No usable phone',
    known: 'Already in the register',
    repeat: (row) => `Repeats row ${row}`,
  },
  ru: {
    ready: 'Готовы к импорту 40 лидов',
    left: 'Пропущено 10 строк',
    done: 'Создано: 40, пропущено как дубли: 0',
    name: 'Нет имени',
    phone: 'Нет рабочего номера',
    known: 'Уже есть в реестре',
    repeat: (row) => `Повторяет строку ${row}`,
  },
  uz: {
    ready: '40 ta lid importga tayyor',
    left: '10 ta qator chetda qoldi',
    done: '40 ta yaratildi, 0 ta takror sifatida o‘tkazildi',
    name: 'Ism yo‘q',
    phone: 'Ishlaydigan raqam yo‘q',
    known: 'Reyestrda allaqachon bor',
    repeat: (row) => `${row}-qatorni takrorlaydi`,
  },
}

type Reason = 'name' | 'phone' | 'known' | 'repeat'

/**
 * Fifty rows under a header (sheet lines 2..51): forty new families of this
 * run, and ten that stay out, each with the line it is on and the line it repeats.
 */
function sheetOf(run: number, known: readonly string[]) {
  const phone = (i: number) => `+998 99 9${run}${String(i).padStart(5, '0')}`
  const lines = ['full_name,phone']
  const out = new Map<number, { reason: Reason; of?: number }>()
  const family = new Map<number, number>()
  const add = (line: string, reason?: Reason, of?: number) => {
    lines.push(line)
    if (reason) out.set(lines.length, { reason, of })
  }
  for (let i = 1; i <= 40; i++) {
    add(`Run${run} Family ${i},${phone(i)}`)
    family.set(i, lines.length)
    if (i === 3) add(`,${phone(900)}`, 'name')
    if (i === 5) add(`Run${run} Shortnumber,12345`, 'phone')
    if (i === 8) add(`Run${run} Known one,${known[0]}`, 'known')
    if (i === 12) add(`Run${run} Repeat one,${phone(2)}`, 'repeat', family.get(2))
    if (i === 20) add(`,${phone(901)}`, 'name')
    if (i === 22) add(`Run${run} Badnumber,90 12`, 'phone')
    if (i === 30) add(`Run${run} Known two,${known[1]}`, 'known')
    if (i === 33) add(`Run${run} Repeat two,${phone(30)}`, 'repeat', family.get(30))
    if (i === 38) add(`,${phone(902)}`, 'name')
    if (i === 39) add(`Run${run} Nonumber,`, 'phone')
  }
  return { text: lines.join('\n'), out }
}

async function leftRows(page: Page) {
  return page.$$eval('[data-left-row]', (rows) =>
    rows.map((row) => ({ line: Number(row.getAttribute('data-left-row')), reason: row.getAttribute('data-reason'), text: row.textContent ?? '' })),
  )
}

// The leads page at `width` in `lang`, signed in as leadership, with `text`
// pasted into the import dialog.
async function pasteIntoImport(width: number, lang: string, text: string): Promise<Page> {
  const page = await suite.signedOut(width)
  await page.evaluate(
    ([token, language]) => {
      localStorage.setItem('corvantis.crm.token', token)
      localStorage.setItem('corvantis.language', JSON.stringify(language))
    },
    [suite.tokens.admin, lang] as const,
  )
  await page.goto(`${suite.server.url}/leads`)
  await page.waitForSelector('[data-leads-page]')
  await page.click('[data-leads-import]')
  await page.waitForSelector('[data-import-dialog]')
  await page.fill('textarea[data-import-text]', text)
  return page
}

describe('the import preview', () => {
  it.each<[Language, number, number]>([
    ['en', 1480, 1],
    ['ru', 390, 2],
    ['uz', 1480, 3],
    ['en', 390, 4],
  ])('lists every row left out with its reason, the duplicates included, before importing (%s, %i px)', async (lang, width, run) => {
    const listed = await suite.desk.ask<{ items: { phone: string }[] }>('leads.list', { limit: 2 }, suite.tokens.admin)
    const known = listed.items.map((lead) => lead.phone)
    expect(known).toHaveLength(2)
    const { text, out } = sheetOf(run, known)
    expect(out.size).toBe(10)

    const page = await pasteIntoImport(width, lang, text)
    // The register's answer names the known numbers; until then nothing is counted as ready that may not be.
    await page.waitForFunction(() => document.querySelectorAll('[data-left-row]').length === 10 && !document.querySelector('[data-import-checking]'))
    const t = TEXTS[lang]
    expect((await page.textContent('[data-import-ready]'))?.trim()).toBe(t.ready)
    expect((await page.textContent('[data-import-left]'))?.trim()).toBe(t.left)

    const rows = await leftRows(page)
    expect(rows.map((row) => row.line)).toEqual([...out.keys()])
    for (const row of rows) {
      const wanted = out.get(row.line)!
      expect(row.reason).toBe(wanted.reason)
      const reason = wanted.reason === 'repeat' ? t.repeat(wanted.of!) : t[wanted.reason]
      expect(row.text).toContain(reason)
    }

    // Every row left out lies within the dialog across, its reason within the row.
    const dialog = await page.locator('[role="dialog"]').boundingBox()
    expect(dialog && onScreen(dialog, width)).toBe(true)
    for (const line of out.keys()) {
      const row = page.locator(`[data-left-row="${line}"]`)
      await row.scrollIntoViewIfNeeded()
      const box = (await row.boundingBox())!
      const pill = (await row.locator(':scope > :last-child').boundingBox())!
      expect(box.x).toBeGreaterThanOrEqual(dialog!.x - 0.5)
      expect(box.x + box.width).toBeLessThanOrEqual(dialog!.x + dialog!.width + 0.5)
      expect(pill.x + pill.width).toBeLessThanOrEqual(box.x + box.width + 0.5)
    }
    await page.locator('[data-left-row]').first().scrollIntoViewIfNeeded()
    await snapshot(page, `import-preview-${lang}-${width}`)

    await page.click('[data-import-submit]')
    await waitForToast(page, t.done)
    const imported = await suite.desk.ask<{ total: number }>('leads.list', { q: `Run${run}` }, suite.tokens.admin)
    expect(imported.total).toBe(40)
    await page.evaluate(() => localStorage.setItem('corvantis.language', '"en"'))
    await page.close()
  })
})

describe('a row left out for a cell too long to keep', () => {
  const REFUSAL: Record<Language, string> = {
    en: 'Full name is longer than 300 characters.',
    ru: 'Имя длиннее 300 символов.',
    uz: 'Ism 300 belgidan uzun.',
  }
  const cases = (['en', 'ru', 'uz'] as const).flatMap((lang) => [390, 1480].map((width) => ({ lang, width })))

  // A pasted cell of 5,000 characters: the row shows the start of the name
  // and the reason in the page's language, one row among the others.
  it.each(cases)('takes a row’s height and names the column at $width px in $lang', async ({ lang, width }) => {
    const name = `Long${width}${lang} ${'Abdulla Qodiriy '.repeat(320)}`.slice(0, 5000)
    const phone = `+998 97 ${String(width).padStart(4, '0')}${['en', 'ru', 'uz'].indexOf(lang)}01`
    const text = ['full_name,phone', `${name},${phone}`, 'Nodira Saidova,+998 90 555 00 11'].join('\n')
    const page = await pasteIntoImport(width, lang, text)
    const row = page.locator('[data-left-row="2"][data-reason="refused"]')
    await row.waitFor({ timeout: 20_000 })
    await snapshot(page, `import-long-cell-${lang}-${width}`)
    expect((await row.locator('[data-refusal]').textContent())?.trim()).toBe(REFUSAL[lang])
    const shown = (await row.locator('[data-left-name]').textContent()) ?? ''
    expect(shown.startsWith(`Long${width}${lang} Abdulla`)).toBe(true)
    expect(shown.length).toBeLessThan(100)
    const box = (await row.boundingBox())!
    expect(box.height).toBeLessThan(120)
    const list = (await page.locator('.import-dialog__left-list').boundingBox())!
    expect(box.x + box.width).toBeLessThanOrEqual(list.x + list.width + 0.5)
    await page.evaluate(() => localStorage.setItem('corvantis.language', '"en"'))
    await page.close()
  })
})
