import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { QueryClient, VueQueryPlugin } from '@tanstack/vue-query'
import { loadLanguage, registerCatalogueLoader, resetTranslations } from '@kit/i18n/i18n'
import commonTexts from '../../texts/common/en'
import callTexts from '../../texts/calls/en'
import { EngineError } from '../../api/engine'
import { resetToasts, toasts } from '../../common/toast'
import type { Recording } from '../../api/records/calls'

let listed: Recording[] = []
const uploads: { callId: number; name: string }[] = []
let uploadReply: () => Promise<unknown> = () => Promise.resolve({})
vi.mock('../../api/engineApi', () => ({
  engineApi: {
    recordings: {
      list: () => Promise.resolve(listed),
      uploadData: (callId: number, file: File) => {
        uploads.push({ callId, name: file.name })
        return uploadReply()
      },
    },
  },
}))
const { default: CallRecordingNote } = await import('./CallRecordingNote.vue')

function recording(overrides: Partial<Recording> = {}): Recording {
  return {
    id: 1,
    call_id: 5,
    status: 'local',
    duration_sec: 95,
    transcript: null,
    review: null,
    error: null,
    created_at: '2026-12-08T12:00:00Z',
    ...overrides,
  }
}

async function show(props: { outcome: string | null; attach?: boolean }) {
  const wrapper = mount(CallRecordingNote, {
    props: { callId: 5, ...props },
    global: { plugins: [[VueQueryPlugin, { queryClient: new QueryClient({ defaultOptions: { queries: { retry: false } } }) }]] },
  })
  await flushPromises()
  return wrapper
}

async function choose(wrapper: Awaited<ReturnType<typeof show>>, file: File): Promise<void> {
  const input = wrapper.find('input[type="file"]')
  Object.defineProperty(input.element, 'files', { value: [file], configurable: true })
  await input.trigger('change')
  await flushPromises()
}

beforeEach(async () => {
  listed = []
  uploads.length = 0
  uploadReply = () => Promise.resolve({})
  resetToasts()
  resetTranslations()
  registerCatalogueLoader(() => Promise.resolve({ ...commonTexts, ...callTexts }))
  await loadLanguage('en')
})

describe('the recording of a call', () => {
  it.each([
    { case: 'a call that reached the family, nothing recorded', outcome: 'interested', rows: [], attach: true, button: true },
    {
      case: 'a failed recording may be replaced',
      outcome: 'enrolled',
      rows: [recording({ status: 'failed', error: 'Unsupported audio.' })],
      attach: true,
      button: true,
    },
    { case: 'one on its way', outcome: 'interested', rows: [recording({ status: 'transcribing' })], attach: true, button: false },
    { case: 'nobody answered', outcome: 'no_answer', rows: [], attach: true, button: false },
    { case: 'the after-call dialog attaches its own', outcome: 'interested', rows: [], attach: false, button: false },
  ])('offers an upload only where one can help: $case', async ({ outcome, rows, attach, button }) => {
    listed = rows
    const wrapper = await show({ outcome, attach })
    expect(wrapper.find('[data-recording-upload]').exists()).toBe(button)
  })

  it('shows the state and, once the centre has it, the transcript', async () => {
    listed = [recording({ status: 'done', transcript: 'Good afternoon, this is Bright Future.' })]
    const wrapper = await show({ outcome: 'interested' })
    expect(wrapper.find('[data-recording-note]').attributes('data-status')).toBe('done')
    expect(wrapper.text()).toContain('Graded')
    expect(wrapper.find('[data-recording-heard]').exists()).toBe(false)
    await wrapper.find('[data-recording-transcript]').trigger('click')
    expect(wrapper.find('[data-recording-heard]').text()).toContain('Good afternoon, this is Bright Future.')
  })

  it('sends the chosen file for this call and says so', async () => {
    const wrapper = await show({ outcome: 'interested' })
    await choose(wrapper, new File(['abc'], 'voice.webm', { type: 'audio/webm' }))
    expect(uploads).toEqual([{ callId: 5, name: 'voice.webm' }])
    expect(toasts.map((toast) => toast.title)).toContain('The recording went to the centre to be graded')
  })

  it("shows the engine's sentence when the recording is refused", async () => {
    uploadReply = () => Promise.reject(new EngineError('invalid', 'The recording is larger than 50 MB.'))
    const wrapper = await show({ outcome: 'interested' })
    await choose(wrapper, new File(['abc'], 'long.wav', { type: 'audio/wav' }))
    const shown = toasts.find((toast) => toast.title === 'The recording could not be sent to the centre')
    expect(shown?.description).toBe('The recording is larger than 50 MB.')
    expect(wrapper.find('[data-recording-upload]').attributes('disabled')).toBeUndefined()
  })
})
