// Which cards of a long grid are near enough to the view to be in the page. The grid's cards share one row
// height and the grid's column count comes from its style, so the rows above and below the window are kept as
// padding: a search, a filter, a sort or a scroll then costs the cards on screen, not the whole library.
import { useCallback, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { RefObject } from 'preact';

export interface GridWindow {
  /** The index of the first card in the page, and one past the last. */
  first: number;
  last: number;
  /** The height of the rows left out above and below, in pixels. */
  before: number;
  after: number;
  /** The height of all rows, the grid's height once its cards are in; 0 before the grid has been measured. */
  height: number;
}

/** Cards put in the page before the grid has been measured: enough to fill a large window. */
const FIRST_GUESS = 60;

interface Metrics {
  columns: number;
  /** A row's height with the gap below it. */
  pitch: number;
  gap: number;
}

/** The grid's columns and the height of its rows, from its style and its first card; null before a card is in. */
function measure(grid: HTMLElement): Metrics | null {
  const card = grid.querySelector<HTMLElement>('.card');
  if (!card) return null;
  const style = getComputedStyle(grid);
  const columns = style.gridTemplateColumns.split(' ').filter((c) => c !== '').length;
  const gap = parseFloat(style.rowGap) || 0;
  const pitch = card.getBoundingClientRect().height + gap;
  return columns > 0 && pitch > 0 ? { columns, pitch, gap } : null;
}

function scrollerOf(grid: HTMLElement): HTMLElement {
  return (grid.closest('.grid-wrap') as HTMLElement | null) ?? grid.parentElement ?? document.documentElement;
}

/** The index of the card that holds the focus, or -1. */
function focusedIndex(grid: HTMLElement, first: number): number {
  const card = (document.activeElement as HTMLElement | null)?.closest('.card');
  if (!card || card.parentElement !== grid) return -1;
  return first + [...grid.children].indexOf(card);
}

function windowFor(grid: HTMLElement, m: Metrics, count: number, focused: number): GridWindow {
  const scroller = scrollerOf(grid);
  const top = grid.getBoundingClientRect().top - scroller.getBoundingClientRect().top;
  const view = scroller.clientHeight;
  // A quarter of a view above and below, so that a short scroll or a Tab to the next card finds it in the page.
  const from = Math.max(0, -top - view / 4);
  const to = -top + view * 1.25;
  const rows = Math.ceil(count / m.columns);
  let firstRow = Math.min(rows, Math.max(0, Math.floor(from / m.pitch)));
  let lastRow = Math.min(rows, Math.max(firstRow + 1, Math.ceil(to / m.pitch)));
  // The focused card's row and the rows on either side stay in, so that Tab and Shift+Tab find their next card
  // even before the scroll that focus made has been reported.
  if (focused >= 0 && focused < count) {
    const row = Math.floor(focused / m.columns);
    firstRow = Math.min(firstRow, Math.max(0, row - 1));
    lastRow = Math.max(lastRow, Math.min(rows, row + 2));
  }
  return {
    first: firstRow * m.columns,
    last: Math.min(count, lastRow * m.columns),
    before: firstRow * m.pitch,
    after: (rows - lastRow) * m.pitch,
    height: Math.max(0, rows * m.pitch - m.gap),
  };
}

const sameWindow = (a: GridWindow, b: GridWindow) =>
  a.first === b.first &&
  a.last === b.last &&
  Math.abs(a.before - b.before) < 0.5 &&
  Math.abs(a.after - b.after) < 0.5 &&
  Math.abs(a.height - b.height) < 0.5;

const guess = (count: number): GridWindow => ({ first: 0, last: Math.min(count, FIRST_GUESS), before: 0, after: 0, height: 0 });

export function useGridWindow(gridRef: RefObject<HTMLElement | null>, count: number): GridWindow {
  const [win, setWin] = useState(() => guess(count));
  const current = useRef(win);
  current.current = win;

  const update = useCallback(() => {
    const grid = gridRef.current;
    if (!grid) return;
    const m = measure(grid);
    const next = m ? windowFor(grid, m, count, focusedIndex(grid, current.current.first)) : guess(count);
    if (!sameWindow(next, current.current)) setWin(next);
  }, [gridRef, count]);

  // Before the frame is painted: the window follows the count, and the first measure replaces the guess.
  useLayoutEffect(update, [update, win]);

  useLayoutEffect(() => {
    const grid = gridRef.current;
    if (!grid) return;
    const scroller = scrollerOf(grid);
    scroller.addEventListener('scroll', update, { passive: true });
    // A scroll is reported with the next frame, and a Tab may come before it.
    grid.addEventListener('focusin', update);
    // A new width can change the columns and the card height; a new density or aspect changes the grid's.
    const resized = new ResizeObserver(update);
    resized.observe(scroller);
    resized.observe(grid);
    return () => {
      scroller.removeEventListener('scroll', update);
      grid.removeEventListener('focusin', update);
      resized.disconnect();
    };
  }, [gridRef, update]);

  return win;
}
