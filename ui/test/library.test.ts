import { describe, expect, it } from 'vitest';
import { compareByStatus, filterCounts, matchesFilter, sameListing, visibleGames } from '../src/games/library';
import { game } from './fixtures';

const installed = game({ id: 'i', name: 'Installed', installed: true, peer_count: 0 });
const downloaded = game({ id: 'd', name: 'Downloaded', downloaded: true, peer_count: 0 });
const onPeers = game({ id: 'p', name: 'On peers', peer_count: 2 });
const downloading = game({ id: 'w', name: 'Downloading', install_status: 'Downloading', peer_count: 0 });
const nowhere = game({ id: 'n', name: 'Nowhere', peer_count: 0 });

describe('filters and counts', () => {
  it.each([
    ['all', [true, true, true, true, false]],
    ['local', [true, true, false, true, false]],
    ['installed', [true, false, false, false, false]],
    ['other', [false, false, false, false, false]],
  ])('filter %s', (key, passes) => {
    expect([installed, downloaded, onPeers, downloading, nowhere].map((g) => matchesFilter(g, key))).toEqual(passes);
  });

  it('counts every filter over the whole list', () => {
    expect(filterCounts([installed, downloaded, onPeers])).toEqual({ all: 3, local: 2, installed: 1 });
    expect(filterCounts([])).toEqual({ all: 0, local: 0, installed: 0 });
  });
});

describe('grid list', () => {
  const a = game({ id: 'a', name: 'Alpha', size: 10, genre: 'Shooter', installed: true });
  const b = game({ id: 'b', name: 'bravo', size: 30, genre: 'SHOOTER', publisher: 'Ion' });
  const c = game({ id: 'c', name: 'Charlie', size: 20, genre: null, publisher: null, downloaded: true });
  const d = game({ id: 'd', name: 'Delta', size: 20, genre: 'Racing', install_status: 'Installing' });
  const e = game({ id: 'e', name: 'Échec', size: 5, genre: 'Board', install_status: 'Downloading' });
  const list = [a, b, c, d, e];
  const ids = (gs: { id: string }[]) => gs.map((g) => g.id);

  it.each([
    ['az', 'abcde'],
    ['sizeDesc', 'bcdae'],
    ['sizeAsc', 'eacdb'],
    ['status', 'acedb'],
  ] as const)('sort %s', (sort, order) => expect(ids(visibleGames(list, 'all', sort, ''))).toEqual([...order]));

  it('equal keys keep the list order', () => {
    expect(ids(visibleGames([d, c], 'all', 'sizeDesc', ''))).toEqual(['d', 'c']);
    expect(ids(visibleGames([d, c], 'all', 'sizeAsc', ''))).toEqual(['d', 'c']);
    const twin = game({ id: 'a2', name: 'Alpha', installed: true });
    expect(ids(visibleGames([twin, a], 'all', 'az', ''))).toEqual(['a2', 'a']);
    expect(ids(visibleGames([twin, a], 'all', 'status', ''))).toEqual(['a2', 'a']);
    expect(compareByStatus(a, twin)).toBe(0);
  });

  it.each([
    ['  SHOOT  ', 'ab'],
    ['ion', 'b'],
    ['rlie', 'c'],
    ['a b', ''],
    ['échec', 'e'],
    ['', 'abcde'],
    ['   ', 'abcde'],
    ['zzz', ''],
  ])('search %j', (query, found) => expect(ids(visibleGames(list, 'all', 'az', query))).toEqual([...found]));

  it('filters before searching and leaves the input alone', () => {
    const copy = [...list];
    expect(ids(visibleGames(list, 'local', 'az', 'a'))).toEqual(['a', 'c', 'e']);
    expect(ids(visibleGames(list, 'installed', 'az', 'a'))).toEqual(['a']);
    expect(list).toEqual(copy);
  });
});

describe('listing changes', () => {
  const a = game({ id: 'a', name: 'A' });
  const b = game({ id: 'b', name: 'B' });
  const progress = { downloaded_bytes: 1, total_bytes: 2, bytes_per_second: 3, active_peer_count: 1 };

  it.each([
    ['the same list', [a, b], true],
    ['a progress report', [a, { ...b, download_progress: progress }], true],
    ['a status message', [{ ...a, status_message: 'x', status_level: 'error' as const }, b], true],
    ['another order', [b, a], false],
    ['one game fewer', [a], false],
    ['a new status', [a, { ...b, install_status: 'CheckingPeers' as const }], false],
    ['new flags', [{ ...a, downloaded: true }, b], false],
    ['new peers', [{ ...a, peer_count: 0 }, b], false],
    ['a new name', [{ ...a, name: 'Z' }, b], false],
    ['a new size', [{ ...a, size: 9 }, b], false],
  ])('%s: %s', (_name, next, same) => expect(sameListing([a, b], next)).toBe(same));
});
