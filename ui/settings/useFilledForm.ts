import { ref, watch, type Ref } from 'vue'
import { wholeRecord, type MaybeCut } from '../api/edits'
import { messageOf } from '../api/messageOf'
import { toast } from '../common/toast'

export interface FilledFormOptions<R extends MaybeCut, F> {
  /** Whether the dialog is open: the form is filled afresh at every opening. */
  open: Ref<boolean>
  /** The row the dialog edits, as the catalogue gave it; null for a new one. */
  record: () => R | null
  /** The record whole, for a row the catalogue gave with texts cut. */
  readWhole: (row: R) => Promise<R>
  /** The form of a record, or of a new one. */
  toForm: (record?: R) => F
}

export interface FilledForm<F> {
  form: Ref<F>
  /** The form as it was filled, to tell what the person changed. */
  loaded: Ref<F>
  /** True while a cut row is being read whole; nothing may be saved yet. */
  reading: Ref<boolean>
}

/**
 * A settings dialog's form, filled at each opening from the record whole:
 * the catalogue gives a switched-off row's long texts cut, and a form filled
 * from that copy would save them cut.
 */
export function useFilledForm<R extends MaybeCut, F>(options: FilledFormOptions<R, F>): FilledForm<F> {
  const form = ref(options.toForm()) as Ref<F>
  const loaded = ref(options.toForm()) as Ref<F>
  const reading = ref(false)
  let opening = 0
  async function fill(): Promise<void> {
    const turn = ++opening
    const row = options.record()
    reading.value = row !== null
    try {
      const whole = row ? await wholeRecord(row, () => options.readWhole(row)) : undefined
      if (turn !== opening) return
      form.value = options.toForm(whole)
      loaded.value = options.toForm(whole)
    } catch (error) {
      if (turn !== opening) return
      toast.error(messageOf(error))
      options.open.value = false
    } finally {
      if (turn === opening) reading.value = false
    }
  }
  watch(options.open, (now) => {
    if (now) void fill()
    else opening++
  })
  return { form, loaded, reading }
}
