import { translate } from '@kit'
import { engineApi } from '../api/engineApi'
import { toast } from '../common/toast'

// In the desktop window the web view has no downloads of its own, so a click on
// a download link with a blob or data address saves the file through the engine.

function dataUrlBody(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader()
    reader.onload = () => {
      const url = typeof reader.result === 'string' ? reader.result : ''
      resolve(url.slice(url.indexOf(',') + 1))
    }
    reader.onerror = () => reject(reader.error ?? new Error('unreadable'))
    reader.readAsDataURL(blob)
  })
}

export async function saveDownload(href: string, name: string): Promise<void> {
  try {
    const blob = await (await fetch(href)).blob()
    const saved = await engineApi.files.save(name || 'export', await dataUrlBody(blob))
    toast.success(translate('crm.common.fileSaved', { folder: saved.folder }), { description: saved.name })
  } catch {
    toast.error(translate('crm.common.fileNotSaved'))
  }
}

function downloadLink(target: EventTarget | null): HTMLAnchorElement | null {
  const element = target instanceof Element ? target : target instanceof Node ? target.parentElement : null
  const link = element?.closest('a[download]')
  if (!(link instanceof HTMLAnchorElement)) return null
  const scheme = (link.getAttribute('href') ?? '').split(':', 1)[0]?.toLowerCase()
  return scheme === 'blob' || scheme === 'data' ? link : null
}

export function installDownloadSaving(doc: Document = document): void {
  doc.addEventListener(
    'click',
    (event) => {
      const link = downloadLink(event.target)
      if (!link) return
      event.preventDefault()
      void saveDownload(link.href, link.getAttribute('download') ?? '')
    },
    true,
  )
}

/** Only inputs, text areas and editable text keep the web view's own context menu. */
export function suppressContextMenu(doc: Document = document): void {
  doc.addEventListener('contextmenu', (event) => {
    const target = event.target instanceof Element ? event.target : null
    if (target?.closest('input, textarea, [contenteditable="true"]')) return
    event.preventDefault()
  })
}
