// The shell's key-value store ("plugin:store|…"). Every operation opens the file's store first: the shell
// answers the same resource id and values for every opening of one file.
import { invoke } from './core';

export interface StoreOptions {
  autoSave: boolean;
  defaults: Record<string, unknown>;
}

export async function loadStore(path: string, options: StoreOptions): Promise<number> {
  return invoke<number>('plugin:store|load', { path, options });
}

/** The value under `key`, or undefined when the key does not exist. */
export async function storeGet(rid: number, key: string): Promise<unknown> {
  const [value, exists] = await invoke<[unknown, boolean]>('plugin:store|get', { rid, key });
  return exists ? value : undefined;
}

export async function storeSet(rid: number, key: string, value: unknown): Promise<void> {
  await invoke('plugin:store|set', { rid, key, value });
}
