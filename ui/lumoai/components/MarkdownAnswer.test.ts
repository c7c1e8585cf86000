import { describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createMemoryHistory, createRouter } from 'vue-router'
import MarkdownAnswer from './MarkdownAnswer.vue'

function render(text: string) {
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:any(.*)*', component: { render: () => null } }] })
  return { router, wrapper: mount(MarkdownAnswer, { props: { text }, global: { plugins: [router] } }) }
}

describe('an answer shown from Markdown', () => {
  it('shows raw HTML as text, never as elements', () => {
    const { wrapper } = render('## <script>alert(1)</script>\n\n<img src=x onerror="alert(2)"> **<b>bold</b>**')
    expect(wrapper.find('script').exists()).toBe(false)
    expect(wrapper.find('img').exists()).toBe(false)
    expect(wrapper.find('h3').text()).toBe('<script>alert(1)</script>')
    expect(wrapper.find('strong').text()).toBe('<b>bold</b>')
  })

  it('links only inside the program, and a link navigates there', async () => {
    const { router, wrapper } = render('Call [Aziza](/leads?lead=4), not [her site](https://evil.example) or [this](//evil.example).')
    const links = wrapper.findAll('a')
    expect(links.map((link) => link.attributes('href'))).toEqual(['/leads?lead=4'])
    expect(wrapper.text()).toBe('Call Aziza, not her site or this.')
    await links[0]?.trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.fullPath).toBe('/leads?lead=4')
  })

  it('marks the fallback notice apart from the answer', () => {
    const { wrapper } = render('> The centre cannot be reached. The analyst on this computer answered instead.\n\n## The desk now')
    expect(wrapper.find('[data-answer-notice]').text()).toContain('The centre cannot be reached.')
    expect(wrapper.find('h3').text()).toBe('The desk now')
  })
})
