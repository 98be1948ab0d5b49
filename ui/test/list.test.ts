import { describe, expect, it } from 'vitest';
import {
  applyGamesList,
  applyProgress,
  markChecking,
  markGameError,
  mergeGameRecord,
  normalizeGamesPayload,
  operationStatusById,
} from '../src/games/list';
import type { Game, UiGame } from '../src/games/types';
import { game } from './fixtures';

function received(over: Partial<Game> = {}): Game {
  const { install_status: _s, ...g } = game();
  return { ...g, ...over } as Game;
}

const progress = { downloaded_bytes: 5, total_bytes: 10, bytes_per_second: 1, active_peer_count: 1 };
const failed = { status_message: 'Install failed. Please try again.', status_level: 'error' as const };

describe('list update', () => {
  it('a bare list is the object form without operations', () => {
    expect(normalizeGamesPayload([received()])).toEqual({ games: [received()], active_operations: null });
    expect(applyGamesList([], [received({ installed: true })])[0].install_status).toBe('Installed');
    expect(applyGamesList([], { games: [received()] })[0].install_status).toBe('NotInstalled');
  });

  it('a later operation for an id replaces an earlier one; unknown kinds count as none', () => {
    const ops = operationStatusById([
      { id: 'a', operation: 'Downloading' },
      { id: 'a', operation: 'Updating' },
      { id: 'b', operation: 'Installing' },
      { id: 'b', operation: 'Frobbing' },
    ]);
    expect([...ops]).toEqual([['a', 'Installing']]);
    expect(operationStatusById(null).size).toBe(0);
  });

  // [old record, received flags, operation, expected status, message kept, progress kept]
  it.each([
    ['idle with message, same flags, no op', { ...failed }, {}, undefined, 'NotInstalled', true, false],
    ['idle with message, downloaded changed', { ...failed }, { downloaded: true }, undefined, 'NotInstalled', false, false],
    ['idle with message, installed changed', { ...failed }, { installed: true }, undefined, 'Installed', false, false],
    ['idle with message, op starts', { ...failed }, {}, 'Downloading', 'Downloading', false, false],
    ['checking, list without op', { install_status: 'CheckingPeers' }, {}, undefined, 'NotInstalled', false, false],
    ['checking with progress, op Downloading', { install_status: 'CheckingPeers', download_progress: progress }, {},
      'Downloading', 'Downloading', false, true],
    ['downloading with progress, op Installing', { install_status: 'Downloading', download_progress: progress }, {},
      'Installing', 'Installing', false, false],
    ['downloading with progress stays', { install_status: 'Downloading', download_progress: progress, ...failed }, {},
      'Downloading', 'Downloading', true, true],
    ['installed, message, busy ends', { installed: true, install_status: 'Uninstalling', ...failed },
      { installed: true }, undefined, 'Installed', false, false],
  ] as const)('%s', (_name, old, flags, op, status, messageKept, progressKept) => {
    const oldRecord = game(old as Partial<UiGame>);
    const r = mergeGameRecord(received(flags), oldRecord, op);
    expect(r.install_status).toBe(status);
    expect(r.status_message).toBe(messageKept ? failed.status_message : undefined);
    expect(r.status_level).toBe(messageKept ? 'error' : undefined);
    expect('status_message' in r).toBe(messageKept);
    expect(r.download_progress).toEqual(progressKept ? progress : undefined);
  });

  it('a null peer count becomes 0; the received fields are kept', () => {
    const r = mergeGameRecord(received({ peer_count: null, availability: 'LocalOnly', version: 'v' }), undefined, undefined);
    expect(r).toMatchObject({ peer_count: 0, availability: 'LocalOnly', version: 'v', install_status: 'NotInstalled' });
  });

  it('a game missing from one list comes back without message and progress', () => {
    const g = received({ id: 'x' });
    let list = applyGamesList([], [g]);
    list = markGameError(list, 'x', 'No peers currently have this game.');
    list = applyProgress(list, { id: 'x', ...progress });
    list = applyGamesList(list, []);
    list = applyGamesList(list, [g]);
    expect(list[0]).not.toHaveProperty('status_message');
    expect(list[0]).not.toHaveProperty('download_progress');
  });
});

describe('marks', () => {
  const base = [game({ id: 'a', installed: true, install_status: 'Downloading', download_progress: progress }),
    game({ id: 'b' })];

  it('markGameError returns the game to its idle status with the message and no progress', () => {
    const out = markGameError(base, 'a', 'Download failed. Please try again.');
    expect(out[0]).toMatchObject({ install_status: 'Installed', status_message: 'Download failed. Please try again.',
      status_level: 'error' });
    expect(out[0]).not.toHaveProperty('download_progress');
    expect(out[1]).toBe(base[1]);
    expect(markGameError(base, 'zz', 'x')).toBe(base);
  });

  it('markChecking clears the message of an idle game and leaves busy ones alone', () => {
    const withMessage = markGameError(base, 'b', 'No peers currently have this game.');
    const out = markChecking(withMessage, 'b');
    expect(out[1].install_status).toBe('CheckingPeers');
    expect(out[1]).not.toHaveProperty('status_message');
    expect(out[1]).not.toHaveProperty('status_level');
    expect(markChecking(base, 'a')).toBe(base);
    expect(markChecking(base, 'zz')).toBe(base);
  });

  it('a message cleared by markChecking stays cleared through the next list', () => {
    let list = applyGamesList([], [received({ id: 'b' })]);
    list = markGameError(list, 'b', 'Install failed. Please try again.');
    list = markChecking(list, 'b');
    list = applyGamesList(list, [received({ id: 'b' })]);
    expect(list[0].install_status).toBe('NotInstalled');
    expect(list[0]).not.toHaveProperty('status_message');
  });

  it('progress replaces the record\'s report and keeps the status; unknown ids change nothing', () => {
    const out = applyProgress(base, { id: 'b', ...progress, bytes_per_second: 7 });
    expect(out[1].download_progress).toEqual({ ...progress, bytes_per_second: 7 });
    expect(out[1].install_status).toBe('NotInstalled');
    expect(out[0]).toBe(base[0]);
    expect(applyProgress(base, { id: 'zz', ...progress })).toBe(base);
  });
});
