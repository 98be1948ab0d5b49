// The game folder: read once, checked and handed to the backend on every change, checked again on a rescan.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../shell/core';
import { GAME_DIRECTORY_KEY, readSetting, writeSetting } from '../settings/store';

export interface GameDirectory {
  gameDir: string;
  gameDirExists: boolean;
  hasGameDirectory: boolean;
  setGameDir: (path: string) => void;
  rescan: () => void;
}

async function directoryExists(path: string): Promise<boolean> {
  try {
    return (await invoke<boolean>('game_directory_exists', { path })) === true;
  } catch (e) {
    console.error('Failed to validate game directory:', e);
    return false;
  }
}

function handOver(path: string, failure: string): void {
  invoke('update_game_directory', { path }).catch((e) => console.error(failure, e));
}

export function useGameDirectory(): GameDirectory {
  const [gameDir, setGameDir] = useState('');
  const [gameDirExists, setGameDirExists] = useState(false);
  const latestDir = useRef(gameDir);
  latestDir.current = gameDir;
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    readSetting(GAME_DIRECTORY_KEY).then(
      (stored) => {
        if (alive.current && typeof stored === 'string' && stored !== '') setGameDir(stored);
      },
      (e) => console.error('Failed to load game directory:', e),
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
      } catch (e) {
        console.error('Failed to persist game directory:', e);
      }
      const exists = await directoryExists(gameDir);
      if (stale) return;
      setGameDirExists(exists);
      if (exists) handOver(gameDir, 'Failed to push game directory to backend:');
    })();
    return () => {
      stale = true;
    };
  }, [gameDir]);

  // An answer that returns after the folder has changed, or after the page has gone, is dropped.
  const rescan = useCallback(async () => {
    const dir = gameDir;
    if (dir.trim() === '') {
      setGameDirExists(false);
      return;
    }
    const exists = await directoryExists(dir);
    if (!alive.current || latestDir.current !== dir) return;
    setGameDirExists(exists);
    if (exists) handOver(dir, 'Failed to rescan game directory:');
  }, [gameDir]);

  return {
    gameDir,
    gameDirExists,
    hasGameDirectory: gameDir.trim() !== '' && gameDirExists,
    setGameDir,
    rescan: rescan as () => void,
  };
}
