// The shell's file dialogs ("plugin:dialog|…").
import { invoke } from './core';

export interface OpenDialogOptions {
  multiple: boolean;
  directory: boolean;
}

/** The chosen path, or null when the user cancels. */
export async function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return invoke<string | string[] | null>('plugin:dialog|open', { options });
}
