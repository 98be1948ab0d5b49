// How the game list follows the backend: the list update with its merge rules, failure marks, the waiting
// mark and progress reports. Every function returns a new list and leaves its input unchanged.
import { isBusy, statusFromOperation } from './status';
import type { ActiveOperation, DownloadProgress, Game, GamesPayload, InstallStatus, UiGame } from './types';

/** A bare list counts as the object form without active operations. */
export function normalizeGamesPayload(payload: unknown): GamesPayload {
  if (Array.isArray(payload)) return { games: payload as Game[], active_operations: null };
  const p = (payload ?? {}) as Partial<GamesPayload>;
  return {
    games: Array.isArray(p.games) ? p.games : [],
    active_operations: Array.isArray(p.active_operations) ? p.active_operations : null,
  };
}

/** Game id → status of its operation; a later entry for an id replaces an earlier one. */
export function operationStatusById(ops: readonly ActiveOperation[] | null | undefined): Map<string, InstallStatus> {
  const map = new Map<string, InstallStatus>();
  for (const op of ops ?? []) {
    const status = statusFromOperation(op?.operation);
    if (status !== undefined) map.set(op.id, status);
    else map.delete(op.id);
  }
  return map;
}

function idleStatus(game: Pick<Game, 'installed'>): InstallStatus {
  return game.installed ? 'Installed' : 'NotInstalled';
}

export function mergeGameRecord(game: Game, old: UiGame | undefined, opStatus: InstallStatus | undefined): UiGame {
  const status = opStatus ?? idleStatus(game);
  const flagsChanged = old !== undefined && (old.installed !== game.installed || old.downloaded !== game.downloaded);
  const statusChanged = old !== undefined && old.install_status !== status;
  const clear =
    flagsChanged || (statusChanged && (opStatus !== undefined || isBusy((old as UiGame).install_status)));
  const record: UiGame = { ...game, install_status: status, peer_count: game.peer_count ?? 0 };
  delete record.status_message;
  delete record.status_level;
  delete record.download_progress;
  if (old !== undefined && !clear && old.status_message !== undefined) {
    record.status_message = old.status_message;
    if (old.status_level !== undefined) record.status_level = old.status_level;
  }
  if (status === 'Downloading' && old?.download_progress !== undefined) record.download_progress = old.download_progress;
  return record;
}

/** The handler of "games-list-updated": the received list replaces the old one whole. */
export function applyGamesList(list: readonly UiGame[], payload: unknown): UiGame[] {
  const { games, active_operations } = normalizeGamesPayload(payload);
  const ops = operationStatusById(active_operations);
  const old = new Map(list.map((g) => [g.id, g]));
  return games.map((g) => mergeGameRecord(g, old.get(g.id), ops.get(g.id)));
}

export interface GamePatch {
  install_status?: InstallStatus;
  clearStatus?: boolean;
}

export function patchGame(game: UiGame, patch: GamePatch): UiGame {
  const out: UiGame = { ...game };
  if (patch.install_status !== undefined) out.install_status = patch.install_status;
  if (patch.clearStatus) {
    delete out.status_message;
    delete out.status_level;
  }
  return out;
}

function replaceById(list: readonly UiGame[], id: string, change: (g: UiGame) => UiGame | undefined): UiGame[] {
  const i = list.findIndex((g) => g.id === id);
  if (i < 0) return list as UiGame[];
  const next = change(list[i]);
  if (next === undefined) return list as UiGame[];
  const out = list.slice();
  out[i] = next;
  return out;
}

/** A failure of a game: back to its idle status with the message as an error, no progress. */
export function markGameError(list: readonly UiGame[], id: string, message: string): UiGame[] {
  return replaceById(list, id, (g) => {
    const out: UiGame = { ...g, install_status: idleStatus(g), status_message: message, status_level: 'error' };
    delete out.download_progress;
    return out;
  });
}

/** The waiting mark after an accepted download or update; busy records keep their status. */
export function markChecking(list: readonly UiGame[], id: string): UiGame[] {
  return replaceById(list, id, (g) =>
    isBusy(g.install_status) ? undefined : patchGame(g, { install_status: 'CheckingPeers', clearStatus: true }),
  );
}

/** The handler of "game-download-progress": every key but `id` becomes the record's progress. */
export function applyProgress(list: readonly UiGame[], payload: unknown): UiGame[] {
  if (payload === null || typeof payload !== 'object') return list as UiGame[];
  const { id, ...progress } = payload as { id?: unknown } & Record<string, unknown>;
  if (typeof id !== 'string') return list as UiGame[];
  return replaceById(list, id, (g) => ({ ...g, download_progress: progress as unknown as DownloadProgress }));
}
