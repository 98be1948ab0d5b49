// The game folder: read once, checked and handed to the backend on every change, checked again on a rescan.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { invokeCommand } from '../backend';
import { GAME_DIRECTORY_KEY, readSetting, storeFailureText, writeSetting } from '../settings/store';

export interface GameDirectory {
  gameDir: string;
  gameDirExists: boolean;
  hasGameDirectory: boolean;
  /** The folder text when its last check found no folder there, else null. */
  missingDir: string | null;
  /** Why the backend could not read the game catalogue for the current folder, else null. */
  catalogueError: string | null;
  /** Why the folder cannot be read from or written to the settings file, until a write succeeds; else null. */
  storeError: string | null;
  setGameDir: (path: string) => void;
  rescan: () => void;
}

/** A folder's outcome, kept with the folder text it belongs to. */
interface ForDir {
  dir: string;
  text: string;
}

async function directoryExists(path: string): Promise<boolean> {
  try {
    return (await invokeCommand('game_directory_exists', { path })) === true;
  } catch (e) {
    console.error('Failed to validate game directory:', e);
    return false;
  }
}

/** The backend's answer to a hand-over: null, or the reason the catalogue could not be read. */
function catalogueErrorOf(answer: unknown): string | null {
  if (answer === null || typeof answer !== 'object') return null;
  const reason = (answer as { catalogue_error?: unknown }).catalogue_error;
  return typeof reason === 'string' ? reason : null;
}

export function useGameDirectory(): GameDirectory {
  const [gameDir, setGameDir] = useState('');
  const [gameDirExists, setGameDirExists] = useState(false);
  const [missing, setMissing] = useState<string | null>(null);
  const [catalogue, setCatalogue] = useState<ForDir | null>(null);
  const [storeError, setStoreError] = useState<string | null>(null);
  const latestDir = useRef(gameDir);
  latestDir.current = gameDir;
  const alive = useRef(true);

  const checked = useCallback((dir: string, exists: boolean) => {
    setGameDirExists(exists);
    setMissing(exists ? null : dir);
  }, []);

  // The answer of a hand-over counts while its folder is still the current one.
  const handOver = useCallback((dir: string, failure: string) => {
    invokeCommand('update_game_directory', { path: dir }).then(
      (answer) => {
        if (!alive.current || latestDir.current !== dir) return;
        const reason = catalogueErrorOf(answer);
        setCatalogue(reason === null ? null : { dir, text: reason });
      },
      (e) => console.error(failure, e),
    );
  }, []);

  useEffect(() => {
    alive.current = true;
    readSetting(GAME_DIRECTORY_KEY).then(
      (stored) => {
        if (stored !== undefined && stored !== null && typeof stored !== 'string')
          console.warn('Ignoring the stored game directory, which is not a text:', stored);
        if (alive.current && typeof stored === 'string' && stored !== '') setGameDir(stored);
      },
      (e) => {
        console.error('Failed to load game directory:', e);
        if (alive.current) setStoreError(storeFailureText(e));
      },
    );
    return () => {
      alive.current = false;
    };
  }, []);

  useEffect(() => {
    if (gameDir.trim() === '') {
      setGameDirExists(false);
      return;
    }
    let stale = false;
    (async () => {
      try {
        await writeSetting(GAME_DIRECTORY_KEY, gameDir);
        if (alive.current) setStoreError(null);
      } catch (e) {
        console.error('Failed to persist game directory:', e);
        if (alive.current) setStoreError(storeFailureText(e));
      }
      const exists = await directoryExists(gameDir);
      if (stale) return;
      checked(gameDir, exists);
      if (exists) handOver(gameDir, 'Failed to push game directory to backend:');
    })();
    return () => {
      stale = true;
    };
  }, [gameDir, checked, handOver]);

  // An answer that returns after the folder has changed, or after the page has gone, is dropped.
  const rescan = useCallback(async () => {
    const dir = gameDir;
    if (dir.trim() === '') {
      setGameDirExists(false);
      return;
    }
    const exists = await directoryExists(dir);
    if (!alive.current || latestDir.current !== dir) return;
    checked(dir, exists);
    if (exists) handOver(dir, 'Failed to rescan game directory:');
  }, [gameDir, checked, handOver]);

  const hasGameDirectory = gameDir.trim() !== '' && gameDirExists;
  return {
    gameDir,
    gameDirExists,
    hasGameDirectory,
    missingDir: !hasGameDirectory && missing !== null && missing === gameDir ? gameDir : null,
    catalogueError: catalogue !== null && catalogue.dir === gameDir ? catalogue.text : null,
    storeError,
    setGameDir,
    rescan: rescan as () => void,
  };
}
