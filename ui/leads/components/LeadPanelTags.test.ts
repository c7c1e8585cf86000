import { leadFixture } from '../../api/leadFixture'
import { beforeEach, describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { loadLanguage, registerCatalogueLoader, resetTranslations } from '@kit/i18n/i18n'
import panelTexts from '../../texts/leads/panel.en'
import LeadPanelTags from './LeadPanelTags.vue'

beforeEach(async () => {
  resetTranslations()
  registerCatalogueLoader(() => Promise.resolve(panelTexts))
  await loadLanguage('en')
})

const leadWith = (tags: string[], note: string) => leadFixture(3, { tags, note })

describe('tags and the standing note', () => {
  it.each([
    ['a tag already there, typed with capitals and blanks', ['vip'], '  VIP ', undefined],
    ['a new tag after the others, lower-cased', ['vip'], 'New', [[['vip', 'new']]]],
  ])('%s', async (_name, tags, typed, expected) => {
    const wrapper = mount(LeadPanelTags, { props: { lead: leadWith(tags, '') } })
    const input = wrapper.get('[data-tag-input] input, input[data-tag-input]')
    await input.setValue(typed)
    await input.trigger('keydown', { key: 'Enter' })
    expect(wrapper.emitted('tags')).toEqual(expected)
    expect((input.element as HTMLInputElement).value).toBe('')
  })

  it('removes a tag by its button', async () => {
    const wrapper = mount(LeadPanelTags, { props: { lead: leadWith(['vip', 'new'], '') } })
    await wrapper.get('button[aria-label="Remove the tag vip"]').trigger('click')
    expect(wrapper.emitted('tags')).toEqual([[['new']]])
  })

  it('keeps what is being written when the lead refreshes, and sends only a changed note on leaving', async () => {
    const wrapper = mount(LeadPanelTags, { props: { lead: leadWith([], 'Call after six') } })
    const area = wrapper.get('textarea')
    await area.trigger('focusin')
    await area.trigger('focusout')
    expect(wrapper.emitted('note')).toBeUndefined()

    await area.trigger('focusin')
    await area.setValue('  Call after five ')
    await wrapper.setProps({ lead: leadWith([], 'Changed elsewhere') })
    expect((area.element as HTMLTextAreaElement).value).toBe('  Call after five ')
    await area.trigger('focusout')
    expect(wrapper.emitted('note')).toEqual([['Call after five']])
  })
})
