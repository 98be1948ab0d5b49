// The library filters with their counts, the search and the four sort orders of the grid.
import { STATUS_RANK, statusClass } from './status';
import type { UiGame } from './types';

export type FilterKey = 'all' | 'local' | 'installed';
export type SortKey = 'az' | 'sizeDesc' | 'sizeAsc' | 'status';

export interface FilterCounts {
  all: number;
  local: number;
  installed: number;
}

// The user's locale order; the page's language setting does not change it.
const collator = new Intl.Collator();

export function matchesFilter(game: UiGame, key: string): boolean {
  const local = game.installed || game.downloaded || game.install_status === 'Downloading';
  switch (key) {
    case 'all':
      return local || game.peer_count > 0;
    case 'local':
      return local;
    case 'installed':
      return game.installed;
    default:
      return false;
  }
}

export function filterCounts(games: readonly UiGame[]): FilterCounts {
  const counts = { all: 0, local: 0, installed: 0 };
  for (const g of games) {
    if (matchesFilter(g, 'all')) counts.all++;
    if (matchesFilter(g, 'local')) counts.local++;
    if (matchesFilter(g, 'installed')) counts.installed++;
  }
  return counts;
}

export function compareByStatus(a: UiGame, b: UiGame): number {
  return STATUS_RANK[statusClass(a)] - STATUS_RANK[statusClass(b)] || collator.compare(a.name, b.name);
}

type Keyed = { game: UiGame; rank: number };

// The status rank is worked out once per game rather than once per comparison.
const SORTS: Record<SortKey, (a: Keyed, b: Keyed) => number> = {
  az: (a, b) => collator.compare(a.game.name, b.game.name),
  sizeDesc: (a, b) => b.game.size - a.game.size,
  sizeAsc: (a, b) => a.game.size - b.game.size,
  status: (a, b) => a.rank - b.rank || collator.compare(a.game.name, b.game.name),
};

// The lower-case text that the search looks in, worked out once per record.
const searchTexts = new WeakMap<UiGame, string>();

function searchText(game: UiGame): string {
  let text = searchTexts.get(game);
  if (text === undefined) {
    text = [game.name, game.genre, game.publisher]
      .filter((field) => typeof field === 'string')
      .map((field) => field.toLowerCase())
      .join('\n');
    searchTexts.set(game, text);
  }
  return text;
}

/** The search's form of what the user typed. */
export function normalizeQuery(query: string): string {
  return query.trim().toLowerCase();
}

/** Whether the game passes the filter and the query (in its normalised form). */
export function isShown(game: UiGame, filter: string, q: string): boolean {
  return matchesFilter(game, filter) && (q === '' || searchText(game).includes(q));
}

/** The games in the sort's order (stable) as a new list. */
export function sortGames(games: readonly UiGame[], sort: SortKey): UiGame[] {
  const keyed = games.map((game) => ({ game, rank: sort === 'status' ? STATUS_RANK[statusClass(game)] : 0 }));
  return keyed.sort(SORTS[sort] ?? SORTS.status).map((k) => k.game);
}

/** The grid's list: filtered, searched and sorted (stably) into a new list. */
export function visibleGames(games: readonly UiGame[], filter: string, sort: SortKey, query: string): UiGame[] {
  const q = normalizeQuery(query);
  return sortGames(
    games.filter((g) => isShown(g, filter, q)),
    sort,
  );
}

/**
 * True when `next` differs from `prev` in nothing that the filters, counts, search and sorts read, as after a
 * progress report: the same games in the same order with the same names, sizes, flags, peers and statuses.
 */
export function sameListing(prev: readonly UiGame[], next: readonly UiGame[]): boolean {
  if (prev.length !== next.length) return false;
  for (let i = 0; i < prev.length; i++) {
    const a = prev[i];
    const b = next[i];
    if (a === b) continue;
    if (
      a.id !== b.id ||
      a.name !== b.name ||
      a.genre !== b.genre ||
      a.publisher !== b.publisher ||
      a.size !== b.size ||
      a.installed !== b.installed ||
      a.downloaded !== b.downloaded ||
      a.peer_count !== b.peer_count ||
      a.install_status !== b.install_status
    )
      return false;
  }
  return true;
}
