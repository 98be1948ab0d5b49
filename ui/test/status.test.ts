import { describe, expect, it } from 'vitest';
import {
  busyLabel,
  hasUpdate,
  isBusy,
  isUnavailable,
  primaryActionKind,
  primaryActionLabel,
  STATE_CHIP_LABELS,
  statusClass,
  statusFromOperation,
  statusText,
} from '../src/games/status';
import type { InstallStatus } from '../src/games/types';
import { game } from './fixtures';

describe('status rules', () => {
  it.each([
    ['Downloading', 'Downloading'],
    ['Installing', 'Installing'],
    ['Updating', 'Installing'],
    ['Uninstalling', 'Uninstalling'],
    ['RemovingDownload', 'Removing'],
    ['Paused', undefined],
    ['toString', undefined],
    [undefined, undefined],
  ])('operation %s gives %s', (op, status) => expect(statusFromOperation(op)).toBe(status));

  it('busy statuses', () => {
    const all: InstallStatus[] = ['NotInstalled', 'CheckingPeers', 'Downloading', 'Installing', 'Uninstalling',
      'Removing', 'Installed'];
    expect(all.filter(isBusy)).toEqual(['CheckingPeers', 'Downloading', 'Installing', 'Uninstalling', 'Removing']);
  });

  // [record, class, chip, details text, action kind, label]
  it.each([
    [{}, 'none', '', 'Not downloaded', 'download', 'Download'],
    [{ peer_count: 0 }, 'none', '', 'Not downloaded', 'disabled', 'Unavailable'],
    [{ peer_count: 0, install_status: 'CheckingPeers' }, 'busy', 'Working', 'Working…', 'busy', 'Checking peers…'],
    [{ downloaded: true, peer_count: 0 }, 'local', 'Local', 'Downloaded', 'install', 'Install'],
    [{ installed: true, downloaded: true, peer_count: 0 }, 'installed', 'Installed', 'Installed', 'play', 'Play'],
    [{ installed: true, ovk_game_version: '20240131' }, 'installed', 'Installed', 'Installed', 'update', 'Update'],
    [{ installed: true, install_status: 'Uninstalling' }, 'busy', 'Working', 'Working…', 'busy', 'Uninstalling…'],
    [{ installed: true, install_status: 'Downloading' }, 'downloading', 'Downloading', 'Downloading', 'busy', ''],
    [{ downloaded: true, install_status: 'Installing' }, 'busy', 'Working', 'Working…', 'busy', 'Installing…'],
    [{ downloaded: true, install_status: 'Removing' }, 'busy', 'Working', 'Working…', 'busy', 'Removing…'],
  ] as const)('%o', (over, cls, chip, text, kind, label) => {
    const g = game(over as never);
    expect(statusClass(g)).toBe(cls);
    expect(STATE_CHIP_LABELS[statusClass(g)]).toBe(chip);
    expect(statusText(g)).toBe(text);
    expect(primaryActionKind(g)).toBe(kind);
    if (label !== '') expect(primaryActionLabel(g)).toBe(label);
  });

  it('only an idle game without copies and peers is unavailable', () => {
    expect(isUnavailable(game({ peer_count: 0 }))).toBe(true);
    expect(isUnavailable(game({ peer_count: 0, install_status: 'CheckingPeers' }))).toBe(false);
    expect(isUnavailable(game({ peer_count: 0, downloaded: true }))).toBe(false);
    expect(isUnavailable(game({ peer_count: 1 }))).toBe(false);
  });

  it.each([
    [false, null, '20240131', false],
    [true, null, '20240131', true],
    [true, '', '20240131', true],
    [true, null, null, false],
    [true, null, '', false],
    [true, '20240131', '20240131', false],
    [true, '20240131', '20240201', true],
    [true, '20240131', '20231201', false],
    [true, 'abc', '20240131', false],
    [true, '20240131', 'abc', false],
    [true, '20240131', null, false],
    [true, '20240101', '2024.02.01', false],
    [true, ' +7', '8x', true],
    [true, '-3', '2', true],
  ])('installed %s, local %s, catalogue %s: update %s', (installed, local, catalogue, update) => {
    const g = game({ installed, local_version: local, ovk_game_version: catalogue });
    expect(hasUpdate(g)).toBe(update);
    if (installed) expect(primaryActionLabel(g)).toBe(update ? 'Update' : 'Play');
  });

  it('busy labels exist only for the four labelled busy statuses', () => {
    expect(busyLabel(game({ install_status: 'Downloading' }))).toBeUndefined();
    expect(busyLabel(game({ install_status: 'Installed' }))).toBeUndefined();
    expect(busyLabel(game({ install_status: 'NotInstalled' }))).toBeUndefined();
  });
});
