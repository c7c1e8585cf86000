// How many SMS a text costs. Texts made only of the GSM 7-bit alphabet travel
// at 160 characters a message (153 a part once split); anything else goes as
// UCS-2 at 70 (67 a part). The extension table's characters are sent as an
// escape plus the character, so each takes two places of a message.

const GSM_BASIC =
  '@£$¥èéùìòÇ\nØø\rÅåΔ_ΦΓΛΩΠΨΣΘΞÆæßÉ !"#¤%&\'()*+,-./0123456789:;<=>?' + '¡ABCDEFGHIJKLMNOPQRSTUVWXYZÄÖÑÜ§¿abcdefghijklmnopqrstuvwxyzäöñüà'
const GSM_EXTENSION = '\f^{}\\[~]|€'

const basic = new Set(GSM_BASIC)
const extension = new Set(GSM_EXTENSION)

export const GSM_SINGLE = 160
export const GSM_PART = 153
export const UNICODE_SINGLE = 70
export const UNICODE_PART = 67

export interface SmsSize {
  /** The characters typed, as UTF-16 code units. */
  characters: number
  unicode: boolean
  parts: number
  /** What one message (or one part of a split message) holds. */
  perPart: number
}

/** The places the text takes in a GSM message, or null when a character is outside the alphabet. */
function gsmLength(text: string): number | null {
  let length = 0
  for (const char of text) {
    if (basic.has(char)) length += 1
    else if (extension.has(char)) length += 2
    else return null
  }
  return length
}

export function smsSize(text: string): SmsSize {
  const characters = text.length
  const gsm = gsmLength(text)
  const unicode = gsm === null
  const length = gsm ?? characters
  const single = unicode ? UNICODE_SINGLE : GSM_SINGLE
  const part = unicode ? UNICODE_PART : GSM_PART
  const parts = length === 0 ? 0 : length <= single ? 1 : Math.ceil(length / part)
  return { characters, unicode, parts, perPart: parts > 1 ? part : single }
}
