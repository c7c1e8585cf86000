import { beforeEach, describe, expect, it } from 'vitest'
import { h } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import { loadLanguage, registerCatalogueLoader, resetTranslations } from '@kit/i18n/i18n'
import pipelineTexts from '../texts/pipeline/en'
import KanbanBoard, { type KanbanMove } from './components/KanbanBoard.vue'

interface Card {
  id: number
  column: string
  title: string
}

const columns = [
  { key: 'new', title: 'New' },
  { key: 'closed', title: 'Closed' },
  { key: 'trial', title: 'Trial' },
]
const cards: Card[] = [
  { id: 1, column: 'new', title: 'Aziza' },
  { id: 2, column: 'new', title: 'Bobur' },
  { id: 3, column: 'trial', title: 'Dilnoza' },
]

beforeEach(async () => {
  resetTranslations()
  registerCatalogueLoader(() => Promise.resolve(pipelineTexts))
  await loadLanguage('en')
})

function mountBoard(reorder = false) {
  return mount(KanbanBoard<Card>, {
    props: {
      columns,
      items: cards,
      itemKey: (card: Card) => card.id,
      columnOf: (card: Card) => card.column,
      itemTitle: (card: Card) => card.title,
      // The middle column takes no cards, so the arrows step over it.
      canDrop: (_card: Card, column: string) => column !== 'closed',
      reorder,
    },
    slots: { card: ({ item }: { item: Card }) => h('span', item.title) },
    attachTo: document.body,
  })
}

type Board = ReturnType<typeof mountBoard>
const cardsIn = (board: Board, column: string) =>
  board.findAll(`[data-column="${column}"] [data-card-key]`).map((card) => Number(card.attributes('data-card-key')))
const announced = (board: Board) => board.get('[data-kanban-announce]').text()

async function press(board: Board, id: number, key: string) {
  await board.get(`[data-card-key="${id}"]`).trigger('keydown', { key })
  await flushPromises()
}

describe('KanbanBoard by keyboard', () => {
  it('carries a card over a column it may not enter and reports the move on Space', async () => {
    const board = mountBoard()
    await press(board, 2, ' ')
    expect(announced(board)).toBe('Picked up Bobur. Arrow keys move it, Space drops it, Escape cancels.')
    await press(board, 2, 'ArrowRight')
    expect(cardsIn(board, 'trial')).toEqual([3, 2])
    expect(announced(board)).toBe('Bobur: Trial, position 2')
    await press(board, 2, 'ArrowRight')
    expect(cardsIn(board, 'trial')).toEqual([3, 2])
    await press(board, 2, ' ')
    const moves = board.emitted('move') as [KanbanMove<Card>][]
    expect(moves.map(([move]) => [move.item.id, move.from, move.to, move.index, move.before?.id, move.after])).toEqual([
      [2, 'new', 'trial', 1, 3, null],
    ])
    expect(announced(board)).toBe('Moved Bobur to Trial')
    moves[0]?.[0].revert()
    await flushPromises()
    expect(cardsIn(board, 'new')).toEqual([1, 2])
    board.unmount()
  })

  it.each([
    ['Escape puts every card back', ['ArrowRight', 'Escape']],
    ['dropping where it was picked up moves nothing', ['ArrowRight', 'ArrowLeft', 'Enter']],
  ])('%s and says "Move cancelled"', async (_name, keys) => {
    const board = mountBoard()
    await press(board, 1, ' ')
    for (const key of keys) await press(board, 1, key)
    expect(board.emitted('move')).toBeUndefined()
    expect(announced(board)).toBe('Move cancelled')
    expect([cardsIn(board, 'new'), cardsIn(board, 'trial')]).toEqual([[1, 2], [3]])
    board.unmount()
  })

  it('moves within a column only when reordering is on', async () => {
    const fixed = mountBoard(false)
    await press(fixed, 1, ' ')
    await press(fixed, 1, 'ArrowDown')
    expect(cardsIn(fixed, 'new')).toEqual([1, 2])
    fixed.unmount()

    const sortable = mountBoard(true)
    await press(sortable, 1, ' ')
    await press(sortable, 1, 'ArrowDown')
    expect(cardsIn(sortable, 'new')).toEqual([2, 1])
    expect(announced(sortable)).toBe('Aziza: New, position 2')
    await press(sortable, 1, ' ')
    const moves = sortable.emitted('move') as [KanbanMove<Card>][]
    expect(moves.map(([move]) => [move.from, move.to, move.index])).toEqual([['new', 'new', 1]])
    sortable.unmount()
  })

  it('ends the carry of a card whose column is taken away, and follows the items again', async () => {
    const board = mountBoard()
    await press(board, 3, ' ')
    expect(announced(board)).toContain('Picked up Dilnoza')
    // The trial stage is removed and its card moved on while the card is carried.
    const moved = [cards[0], cards[1], { ...cards[2], column: 'new' }] as Card[]
    await board.setProps({ columns: columns.filter((column) => column.key !== 'trial'), items: moved })
    await flushPromises()
    expect(cardsIn(board, 'new')).toEqual([1, 2, 3])
    expect(announced(board)).toBe('Move cancelled')
    expect(document.activeElement?.getAttribute('data-card-key')).toBe('3')
    await board.setProps({ items: cards.slice(0, 2) })
    expect(cardsIn(board, 'new')).toEqual([1, 2])
    expect(board.emitted('move')).toBeUndefined()
    board.unmount()
  })

  it('shows the empty text in an empty column and the count with its limit', () => {
    const board = mount(KanbanBoard<Card>, {
      props: {
        columns: [
          { key: 'new', title: 'New', limit: 2 },
          { key: 'trial', title: 'Trial', limit: 0 },
          { key: 'closed', title: 'Closed' },
        ],
        items: cards,
        itemKey: (card: Card) => card.id,
        columnOf: (card: Card) => card.column,
        itemTitle: (card: Card) => card.title,
      },
      slots: { card: ({ item }: { item: Card }) => h('span', item.title) },
    })
    const counts = board.findAll('.kanban__count').map((count) => [count.text().replace(/\s+/g, ' '), count.attributes('data-limit')])
    expect(counts).toEqual([
      ['2 / 2', 'at'],
      ['1 / 0', 'over'],
      ['0', 'under'],
    ])
    expect(board.get('[data-column="closed"]').text()).toContain('No cards')
    board.unmount()
  })
})

describe('KanbanBoard by pointer', () => {
  it('keeps a pressed card in place while the items change, and follows them once the pointer lets go', async () => {
    const board = mountBoard()
    const sortedAgain = [cards[1], cards[0], cards[2]] as Card[]
    await board.get('[data-card-key="1"]').trigger('pointerdown', { button: 0 })
    await board.setProps({ items: sortedAgain })
    expect(cardsIn(board, 'new')).toEqual([1, 2])
    document.dispatchEvent(new MouseEvent('mouseup', { bubbles: true, button: 0 }))
    await flushPromises()
    expect(cardsIn(board, 'new')).toEqual([2, 1])
    // With nothing pressed the columns follow the items at once.
    await board.setProps({ items: cards })
    expect(cardsIn(board, 'new')).toEqual([1, 2])
    expect(board.emitted('move')).toBeUndefined()
    board.unmount()
  })

  it('lets go of a pressed card whose column is taken away, and follows the items again', async () => {
    const board = mountBoard()
    await board.get('[data-card-key="3"]').trigger('pointerdown', { button: 0 })
    // The trial stage is removed and its card moved on while the card is held.
    const moved = [cards[0], cards[1], { ...cards[2], column: 'new' }] as Card[]
    await board.setProps({ columns: columns.filter((column) => column.key !== 'trial'), items: moved })
    document.dispatchEvent(new MouseEvent('mouseup', { bubbles: true, button: 0 }))
    await flushPromises()
    expect(cardsIn(board, 'new')).toEqual([1, 2, 3])
    await board.setProps({ items: cards.slice(0, 2) })
    expect(cardsIn(board, 'new')).toEqual([1, 2])
    expect(board.get('[data-kanban]').attributes('data-state')).toBe('idle')
    expect(board.emitted('move')).toBeUndefined()
    board.unmount()
  })
})
