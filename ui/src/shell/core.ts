// The shell's page interface: the command invoker and the event functions. Every call goes through the bridge
// that the shell injects into its own pages (`window.__vessiq_ipc`); this module adds nothing but shape.

/** What the shell's injected bridge offers; frozen and read-only in the page. */
interface Bridge {
  invoke(cmd: string, args: unknown): Promise<unknown>;
  ready(): void;
  addListener(event: string, handler: (event: ShellEvent<unknown>) => void): number;
  removeListener(event: string, id: number): void;
}

declare global {
  interface Window {
    __vessiq_ipc?: Bridge;
  }
}

function bridge(): Bridge {
  const b = window.__vessiq_ipc;
  if (!b) throw new Error('the shell bridge is not available in this page');
  return b;
}

/** The key of the method by which an argument object turns itself into what travels to the shell. */
export const SERIALIZE_TO_IPC_FN = '__VESSIQ_TO_IPC_KEY__';

/** The shell's built-in event names. */
export const ShellEvents = {
  WINDOW_CREATED: 'vessiq://created',
  WINDOW_ERROR: 'vessiq://error',
} as const;

export interface ShellEvent<T> {
  /** The event's name. */
  event: string;
  /** The listener's id. */
  id: number;
  payload: T;
}
export type EventCallback<T> = (event: ShellEvent<T>) => void;
export type UnlistenFn = () => void;

function toIpc(value: unknown): unknown {
  if (value !== null && typeof value === 'object') {
    const fn = (value as Record<string, unknown>)[SERIALIZE_TO_IPC_FN];
    if (typeof fn === 'function') return (fn as () => unknown).call(value);
    if (Array.isArray(value)) return value.map(toIpc);
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(value)) out[k] = toIpc(v);
    return out;
  }
  return value;
}

/** Sends the command `cmd` with one argument object; the promise settles with the shell's one answer. */
export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return bridge().invoke(cmd, toIpc(args)) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Subscribes to an event from the backend or from any window; resolves to the function that ends it. */
export async function listen<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  const b = bridge();
  const id = b.addListener(event, handler as EventCallback<unknown>);
  try {
    await invoke('plugin:event|listen', { event, handler: id });
  } catch (e) {
    b.removeListener(event, id);
    throw e;
  }
  return () => {
    b.removeListener(event, id);
    invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => undefined);
  };
}

/** Like `listen`, for the next delivery only. */
export async function once<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  let unlisten: UnlistenFn | undefined;
  let fired = false;
  unlisten = await listen<T>(event, (e) => {
    if (fired) return;
    fired = true;
    unlisten?.();
    handler(e);
  });
  return unlisten;
}

/** Sends an event to every window and to the backend. */
export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke('plugin:event|emit', { event, payload: payload ?? null });
}

/** Sends an event to the window with the label `target` only. */
export async function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  await invoke('plugin:event|emit_to', { target, event, payload: payload ?? null });
}

/** Tells the shell that the page listens now: events held back while it loaded are delivered. */
export function announceReady(): void {
  bridge().ready();
}

/** An object that the shell keeps for the page, known by its resource id. */
export class Resource {
  readonly #rid: number;
  constructor(rid: number) {
    this.#rid = rid;
  }
  get rid(): number {
    return this.#rid;
  }
  async close(): Promise<void> {
    await invoke('plugin:resources|close', { rid: this.#rid });
  }
}
