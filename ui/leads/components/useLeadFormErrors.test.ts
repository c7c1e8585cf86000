import { describe, expect, it } from 'vitest'
import { effectScope, nextTick, ref } from 'vue'
import { blankLeadForm, type LeadFormModel } from './leadForm'
import { useLeadFormErrors } from './useLeadFormErrors'

function run(start: Partial<LeadFormModel>) {
  const form = ref<LeadFormModel>({ ...blankLeadForm(), ...start })
  const scope = effectScope()
  const result = scope.run(() => useLeadFormErrors({ form }))!
  return { form, ...result, stop: () => scope.stop() }
}

describe('useLeadFormErrors', () => {
  it('shows nothing before the first check, however the form is typed', async () => {
    const { form, errors, stop } = run({})
    form.value.phone = '+99890'
    await nextTick()
    expect(errors.value).toEqual({})
    stop()
  })

  it.each([
    ['the number is completed', { phone: '+99893555778' }, { phone: '+998935557788' }, {}],
    ['the name is typed', { full_name: '' }, { full_name: 'Dilfuza Aminova' }, {}],
    ['the number is emptied', { phone: '+998935557788' }, { phone: '' }, { phone: 'crm.lead.form.error.phone' }],
    ['the number is shortened', { phone: '+998935557788' }, { phone: '+9989355577' }, { phone: 'crm.lead.form.error.phoneShort' }],
  ])('after a check, follows the typing when %s', async (_name, before, after, expected) => {
    const { form, errors, check, stop } = run({ full_name: 'Dilfuza Aminova', phone: '+998935557788', ...before })
    check()
    Object.assign(form.value, after)
    await nextTick()
    expect(errors.value).toEqual(expected)
    stop()
  })

  it('answers whether the form may go, and forgets the errors on reset', async () => {
    const { form, errors, check, reset, stop } = run({ full_name: 'Dilfuza Aminova', phone: '+99893555778' })
    expect(check()).toBe(false)
    expect(errors.value).toEqual({ phone: 'crm.lead.form.error.phoneShort' })
    reset()
    expect(errors.value).toEqual({})
    form.value = blankLeadForm()
    await nextTick()
    expect(errors.value).toEqual({})
    form.value = { ...blankLeadForm(), full_name: 'Olim', phone: '+998935557788' }
    expect(check()).toBe(true)
    stop()
  })
})
