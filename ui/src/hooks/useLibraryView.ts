// The grid's lists and the tab counts, worked out again only when something they read has changed. The sorted
// list holds every game; the filter and the search only pick which of them are shown, so typing sorts nothing,
// and a progress report keeps the order and the counts and only swaps in the fresh records.
import { useRef } from 'preact/hooks';
import { filterCounts, isShown, normalizeQuery, sameListing, sortGames } from '../games/library';
import type { FilterCounts, SortKey } from '../games/library';
import type { UiGame } from '../games/types';

interface View {
  games: readonly UiGame[];
  filter: string;
  sort: SortKey;
  query: string;
  /** Every game in the sort's order. */
  sorted: UiGame[];
  /** The ids of the games that the filter and the search let through. */
  shown: ReadonlySet<string>;
  /** The shown games in the sort's order. */
  visible: UiGame[];
  counts: FilterCounts;
}

function select(sorted: UiGame[], filter: string, query: string): Pick<View, 'shown' | 'visible'> {
  const q = normalizeQuery(query);
  const visible = sorted.filter((g) => isShown(g, filter, q));
  return { visible, shown: new Set(visible.map((g) => g.id)) };
}

function freshRecords(list: readonly UiGame[], games: readonly UiGame[]): UiGame[] {
  const byId = new Map(games.map((g) => [g.id, g]));
  return list.map((g) => byId.get(g.id) as UiGame);
}

export function useLibraryView(games: readonly UiGame[], filter: string, sort: SortKey, query: string): View {
  const last = useRef<View | null>(null);
  const prev = last.current;
  if (prev && prev.games === games && prev.filter === filter && prev.sort === sort && prev.query === query) return prev;
  let view: View;
  if (prev && sameListing(prev.games, games)) {
    let sorted = prev.sorted;
    if (prev.sort !== sort) sorted = sortGames(games, sort);
    else if (prev.games !== games) sorted = freshRecords(prev.sorted, games);
    let selection: Pick<View, 'shown' | 'visible'> = prev;
    if (prev.filter !== filter || prev.query !== query) selection = select(sorted, filter, query);
    else if (sorted !== prev.sorted) selection = { shown: prev.shown, visible: sorted.filter((g) => prev.shown.has(g.id)) };
    view = { games, filter, sort, query, sorted, shown: selection.shown, visible: selection.visible, counts: prev.counts };
  } else {
    const sorted = sortGames(games, sort);
    view = { games, filter, sort, query, sorted, ...select(sorted, filter, query), counts: filterCounts(games) };
  }
  last.current = view;
  return view;
}
