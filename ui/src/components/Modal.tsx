// The frame of every dialog of the main window: a scrim over the page that closes on a click beside the
// dialog or on Escape, from anywhere, and holds the keyboard while it is the topmost dialog.
import { useLayoutEffect, useRef } from 'preact/hooks';
import type { ComponentChildren, RefObject } from 'preact';

const TABBABLE = 'button, [href], input, select, textarea, [tabindex]';

/** The controls inside `box` that Tab visits, in document order. */
function tabbables(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(TABBABLE)].filter(
    (e) => e.tabIndex >= 0 && !(e as HTMLButtonElement).disabled && e.getClientRects().length > 0,
  );
}

/** The control after (or before) the focused one inside `box`, wrapping around at either end. */
function nextTabbable(box: HTMLElement, backwards: boolean): HTMLElement | undefined {
  const list = tabbables(box);
  if (list.length === 0) return undefined;
  const at = list.indexOf(document.activeElement as HTMLElement);
  if (at < 0) return backwards ? list[list.length - 1] : list[0];
  return list[(at + (backwards ? list.length - 1 : 1)) % list.length];
}

/**
 * While the dialog `scrim` is shown, everything beside it is inert (the page behind and any dialog below),
 * focus starts on the dialog's first control and Tab cycles through its controls; when it goes, focus returns
 * to the control that had it when the dialog opened. A dialog below another is inert itself, which is how
 * each frame knows whether it is the topmost.
 */
export function useFocusTrap(scrim: RefObject<HTMLElement | null>, box: RefObject<HTMLElement | null>) {
  useLayoutEffect(() => {
    const self = scrim.current;
    const inner = box.current;
    if (!self || !inner) return;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const silenced = [...(self.parentElement?.children ?? [])].filter(
      (e): e is HTMLElement => e !== self && e instanceof HTMLElement && !e.inert,
    );
    for (const e of silenced) e.inert = true;
    tabbables(inner)[0]?.focus();

    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Tab' || self.inert) return;
      e.preventDefault();
      nextTabbable(inner, e.shiftKey)?.focus();
    };
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('keydown', onKey);
      for (const e of silenced) e.inert = false;
      if (opener?.isConnected) opener.focus();
    };
  }, []);
}

export interface ModalFrameProps {
  onClose: () => void;
  className?: string;
  /** The dialog's accessible name. */
  label?: string;
  children: ComponentChildren;
}

export function ModalFrame({ onClose, className, label, children }: ModalFrameProps) {
  const close = useRef(onClose);
  close.current = onClose;
  const scrim = useRef<HTMLDivElement>(null);
  const box = useRef<HTMLDivElement>(null);
  useFocusTrap(scrim, box);
  useLayoutEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      close.current();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  return (
    <div ref={scrim} class="modal-scrim" role="dialog" aria-modal="true" aria-label={label} onClick={() => onClose()}>
      <div ref={box} class={className ? `modal ${className}` : 'modal'} onClick={(e) => e.stopPropagation()}>
        {children}
      </div>
    </div>
  );
}
