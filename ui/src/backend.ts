// The backend's commands and events, typed by the contract the backend is built from
// (src/desktop/page_contract.json): a command, argument key or event that is not there does not compile.
import type contract from '../../src/desktop/page_contract.json';
import { invoke, listen } from './shell/core';
import type { EventCallback, UnlistenFn } from './shell/core';

type Commands = typeof contract.commands;
export type CommandName = keyof Commands;
/** A command's arguments: every key of the contract, each a text. */
export type CommandArgs<C extends CommandName> = { [K in keyof Commands[C]]: string };
export type EventName = keyof typeof contract.events;

/** Invokes a backend command; the arguments are omitted for a command that has none. */
export function invokeCommand<C extends CommandName>(
  name: C,
  ...args: keyof Commands[C] extends never ? [] : [CommandArgs<C>]
): Promise<unknown> {
  return invoke(name, args[0] ?? {});
}

/** Subscribes to a backend event; resolves to the function that ends it. */
export function listenEvent<T>(name: EventName, handler: EventCallback<T>): Promise<UnlistenFn> {
  return listen<T>(name, handler);
}
