// The frame of every dialog of the main window: a scrim over the page that closes on a click beside the
// dialog or on Escape, from anywhere.
import { useLayoutEffect, useRef } from 'preact/hooks';
import type { ComponentChildren } from 'preact';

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
    <div class="modal-scrim" role="dialog" aria-modal="true" aria-label={label} onClick={() => onClose()}>
      <div class={className ? `modal ${className}` : 'modal'} onClick={(e) => e.stopPropagation()}>
        {children}
      </div>
    </div>
  );
}
