import { toCsv, type CsvColumn } from '../table/csv'

// What a chart card exports: its picture as PNG and its figures as CSV.

/**
 * A card's figures as a CSV file. The rows are written out where the payload
 * is made, where their type is known, so the card takes every kind alike.
 */
export interface CsvPayload {
  filename: string
  /** The file's text, written when it is asked for. */
  text: () => string
}

export function csvPayload<R>(filename: string, columns: CsvColumn<R>[], rows: R[]): CsvPayload {
  return { filename, text: () => toCsv(columns, rows) }
}

/** Heights in percent of the twelve bars that stand in for a loading chart. */
export function skeletonBarHeights(): number[] {
  return Array.from({ length: 12 }, (_, k) => 30 + ((37 * (k + 1)) % 60))
}

/** The file behind a base64 data address, or null when it is not one. */
export function dataUrlBlob(url: string): Blob | null {
  const match = /^data:([^;,]+);base64,(.*)$/.exec(url)
  if (!match) return null
  try {
    const bytes = Uint8Array.from(atob(match[2] ?? ''), (c) => c.charCodeAt(0))
    return new Blob([bytes], { type: match[1] })
  } catch {
    return null
  }
}
