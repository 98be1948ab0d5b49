// The settings file that both settings hooks read and write.
import { loadStore, storeGet, storeSet } from '../shell/store';

const SETTINGS_FILE = 'launcher-settings.json';
export const GAME_DIRECTORY_KEY = 'game-directory';
export const UI_SETTINGS_KEY = 'ui-settings';

function openSettings(): Promise<number> {
  return loadStore(SETTINGS_FILE, { autoSave: true, defaults: { [GAME_DIRECTORY_KEY]: '' } });
}

export async function readSetting(key: string): Promise<unknown> {
  return storeGet(await openSettings(), key);
}

export async function writeSetting(key: string, value: unknown): Promise<void> {
  await storeSet(await openSettings(), key, value);
}

/** The text of a failed read or write of the settings file, as the user reads it. */
export function storeFailureText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}
