// The eight things a user can do to a game, each one backend command; answers reach the page as events.
import { useCallback, useMemo, useRef, useState } from 'preact/hooks';
import { invokeCommand } from '../backend';
import type { UiSettings } from '../settings/settings';
import type { GamesState } from './useGames';

export interface GameActions {
  /** The games whose Play is under way: the backend holds them a few seconds after their start. */
  launching: ReadonlySet<string>;
  play: (id: string) => Promise<void>;
  startServer: (id: string) => Promise<void>;
  install: (id: string) => Promise<void>;
  update: (id: string) => Promise<void>;
  uninstall: (id: string) => Promise<void>;
  removeDownload: (id: string) => Promise<void>;
  cancelDownload: (id: string) => Promise<void>;
  viewFiles: (id: string) => Promise<void>;
}

/** Sends the command and ignores its answer; a rejected call becomes one console line. */
function fireAndLog(command: 'uninstall_game' | 'remove_downloaded_game' | 'cancel_download' | 'open_game_files') {
  return async (id: string): Promise<void> => {
    try {
      await invokeCommand(command, { id });
    } catch (e) {
      console.error(`${command} failed:`, e);
    }
  };
}

const uninstall = fireAndLog('uninstall_game');
const removeDownload = fireAndLog('remove_downloaded_game');
const cancelDownload = fireAndLog('cancel_download');
const viewFiles = fireAndLog('open_game_files');

export function useGameActions(gamesState: GamesState, settings: Pick<UiSettings, 'language' | 'username'>): GameActions {
  const { language, username } = settings;

  const withPlayer = useCallback(
    async <T,>(command: 'start_server' | 'install_game' | 'update_game', id: string): Promise<{ answer: T } | undefined> => {
      try {
        return { answer: (await invokeCommand(command, { id, language, username })) as T };
      } catch (e) {
        console.error(`${command} failed:`, e);
        return undefined;
      }
    },
    [language, username],
  );

  // A second Play of a game whose Play has not been answered yet is ignored: the backend answers once the game
  // has had the time to show (or its start failed), and holds the game as long. A failed Play says why on the
  // game.
  const playing = useRef(new Set<string>());
  const [launching, setLaunching] = useState<ReadonlySet<string>>(new Set());
  const { reportFailure } = gamesState;
  const play = useCallback(
    async (id: string) => {
      if (playing.current.has(id)) return;
      playing.current.add(id);
      setLaunching(new Set(playing.current));
      try {
        await invokeCommand('run_game', { id, language, username });
      } catch (e) {
        console.error('run_game failed:', e);
        reportFailure(id, `Play failed: ${e instanceof Error ? e.message : String(e)}`);
      } finally {
        playing.current.delete(id);
        setLaunching(new Set(playing.current));
      }
    },
    [language, username, reportFailure],
  );
  const startServer = useCallback(async (id: string) => void (await withPlayer('start_server', id)), [withPlayer]);

  // The list of the render in which the user clicked decides whether the game was already downloaded.
  const install = useCallback(
    async (id: string) => {
      const r = await withPlayer<boolean>('install_game', id);
      if (r?.answer !== true) return;
      if (gamesState.games.find((g) => g.id === id)?.downloaded === true) return;
      gamesState.markChecking(id);
    },
    [withPlayer, gamesState],
  );

  const update = useCallback(
    async (id: string) => {
      const r = await withPlayer<boolean>('update_game', id);
      if (r?.answer === true) gamesState.markChecking(id);
    },
    [withPlayer, gamesState],
  );

  return useMemo(
    () => ({ launching, play, startServer, install, update, uninstall, removeDownload, cancelDownload, viewFiles }),
    [launching, play, startServer, install, update],
  );
}
