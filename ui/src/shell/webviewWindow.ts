// The window-interface chunk, loaded on demand: windows and web views by label. It takes the eight items it
// needs from the page's main bundle.
import { invoke, listen, once, emit, emitTo, Resource, SERIALIZE_TO_IPC_FN, ShellEvents } from './core';
import type { EventCallback, UnlistenFn } from './core';

type LocalHandler = (payload: unknown) => void;

/** A window of the application, known by its label. */
export class Window {
  readonly label: string;
  protected handlers = new Map<string, LocalHandler[]>();

  constructor(label: string) {
    this.label = label;
  }

  /** The window with this label, or null when none exists. */
  static async getByLabel(label: string): Promise<Window | null> {
    const labels = await invoke<string[]>('plugin:window|get_all_windows');
    return labels.includes(label) ? new Window(label) : null;
  }

  /** Every window of the application. */
  static async getAll(): Promise<Window[]> {
    const labels = await invoke<string[]>('plugin:window|get_all_windows');
    return labels.map((l) => new Window(l));
  }

  /** Brings the window forward and gives it the focus. */
  async setFocus(): Promise<void> {
    await invoke('plugin:window|set_focus', { label: this.label });
  }

  /** Listens to an event; the object's own creation events are delivered locally. */
  async listen<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
    if (this.isLocal(event)) return this.addLocal(event, (p) => handler({ event, id: -1, payload: p as T }), false);
    return listen<T>(event, handler);
  }

  async once<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
    if (this.isLocal(event)) return this.addLocal(event, (p) => handler({ event, id: -1, payload: p as T }), true);
    return once<T>(event, handler);
  }

  async emit(event: string, payload?: unknown): Promise<void> {
    await emit(event, payload);
  }

  async emitTo(target: string, event: string, payload?: unknown): Promise<void> {
    await emitTo(target, event, payload);
  }

  [SERIALIZE_TO_IPC_FN](): unknown {
    return { label: this.label };
  }

  protected isLocal(event: string): boolean {
    return event === ShellEvents.WINDOW_CREATED || event === ShellEvents.WINDOW_ERROR;
  }

  protected addLocal(event: string, handler: LocalHandler, onlyOnce: boolean): UnlistenFn {
    const list = this.handlers.get(event) ?? [];
    const wrapped: LocalHandler = (p) => {
      if (onlyOnce) remove();
      handler(p);
    };
    const remove = () => {
      const l = this.handlers.get(event);
      if (l) this.handlers.set(event, l.filter((h) => h !== wrapped));
    };
    list.push(wrapped);
    this.handlers.set(event, list);
    return remove;
  }

  protected fire(event: string, payload: unknown): void {
    for (const h of [...(this.handlers.get(event) ?? [])]) h(payload);
  }
}

/** Options of a new window with a web view; what is left out takes the shell's defaults. */
export interface WebviewWindowOptions {
  url?: string;
  title?: string;
  width?: number;
  height?: number;
  resizable?: boolean;
}

/** Creates a window with a web view. The object then reports "vessiq://created", or "vessiq://error" with the
 * error as the payload. */
export class WebviewWindow extends Window {
  constructor(label: string, options: WebviewWindowOptions = {}) {
    super(label);
    invoke('plugin:webview|create_webview_window', { options: { ...options, label } }).then(
      () => this.fire(ShellEvents.WINDOW_CREATED, null),
      (e: unknown) => this.fire(ShellEvents.WINDOW_ERROR, e instanceof Error ? e.message : e),
    );
  }

  static async getByLabel(label: string): Promise<WebviewWindow | null> {
    const w = await Window.getByLabel(label);
    return w ? Object.setPrototypeOf(w, WebviewWindow.prototype) : null;
  }
}

/** A shell resource held on behalf of the page; re-exported for modules that extend the window interface. */
export { Resource };
