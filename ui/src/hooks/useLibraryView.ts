// The grid's list and the tab counts, worked out again only when something they read has changed: a progress
// report keeps the order and the counts and only swaps in the fresh records.
import { useRef } from 'preact/hooks';
import { filterCounts, sameListing, visibleGames } from '../games/library';
import type { FilterCounts, SortKey } from '../games/library';
import type { UiGame } from '../games/types';

interface View {
  games: readonly UiGame[];
  filter: string;
  sort: SortKey;
  query: string;
  visible: UiGame[];
  counts: FilterCounts;
}

export function useLibraryView(games: readonly UiGame[], filter: string, sort: SortKey, query: string) {
  const last = useRef<View | null>(null);
  const prev = last.current;
  if (prev && prev.games === games && prev.filter === filter && prev.sort === sort && prev.query === query) return prev;
  let view: View;
  if (prev && sameListing(prev.games, games)) {
    const counts = prev.counts;
    let visible = prev.visible;
    if (prev.filter === filter && prev.sort === sort && prev.query === query) {
      const byId = new Map(games.map((g) => [g.id, g]));
      visible = prev.visible.map((g) => byId.get(g.id) as UiGame);
    } else {
      visible = visibleGames(games, filter, sort, query);
    }
    view = { games, filter, sort, query, visible, counts };
  } else {
    view = { games, filter, sort, query, visible: visibleGames(games, filter, sort, query), counts: filterCounts(games) };
  }
  last.current = view;
  return view;
}
