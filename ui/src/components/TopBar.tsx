// The top bar: brand with the peer count, filter tabs with counts, search, sort menu and the overflow menu.
import { useCallback, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { RefObject } from 'preact';
import type { FilterCounts, FilterKey, SortKey } from '../games/library';
import { Icons } from './Icons';

export const FILTER_TABS: readonly { key: FilterKey; label: string }[] = [
  { key: 'all', label: 'All Games' },
  { key: 'local', label: 'Local' },
  { key: 'installed', label: 'Installed' },
];

export const SORT_OPTIONS: readonly { key: SortKey; label: string }[] = [
  { key: 'az', label: 'Name (A–Z)' },
  { key: 'sizeDesc', label: 'Size (largest)' },
  { key: 'sizeAsc', label: 'Size (smallest)' },
  { key: 'status', label: 'Status' },
];

export type KebabItem = { kind: 'item'; label: string; onClick: () => void } | { kind: 'separator' };

/** Key presses that come from a text field or a text area belong to that field. */
export function fromTextField(e: KeyboardEvent): boolean {
  const tag = (e.target as Element | null)?.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA';
}

export function Brand({ peerCount }: { peerCount: number }) {
  return (
    <div class="brand">
      <span class="brand-mark" aria-hidden="true">
        Q
      </span>
      <span class="brand-name">Quorvin</span>
      {peerCount > 0 && (
        <span class="brand-peers" title={`${peerCount} peer${peerCount === 1 ? '' : 's'} online`}>
          <span class="brand-peers-dot" />
          {peerCount}
        </span>
      )}
    </div>
  );
}

export function FilterTabs({ value, onChange, counts }: { value: string; onChange: (key: FilterKey) => void; counts: FilterCounts }) {
  const seg = useRef<HTMLDivElement>(null);
  const [thumb, setThumb] = useState({ left: 0, width: 0 });
  const place = useCallback(() => {
    const tab = [...(seg.current?.querySelectorAll<HTMLElement>('.seg-btn') ?? [])].find((b) => b.dataset.key === value);
    if (!tab) return;
    const next = { left: Math.round(tab.offsetLeft), width: Math.round(tab.offsetWidth) };
    setThumb((t) => (t.left === next.left && t.width === next.width ? t : next));
  }, [value]);
  useLayoutEffect(place, [place, counts.all, counts.local, counts.installed]);
  // In a narrow window the tabs share the row's width, so a new width moves them too.
  useLayoutEffect(() => {
    if (!seg.current) return;
    const resized = new ResizeObserver(place);
    resized.observe(seg.current);
    return () => resized.disconnect();
  }, [place]);
  return (
    <div class="seg" ref={seg}>
      <span class="seg-thumb" style={{ left: `${thumb.left}px`, width: `${thumb.width}px` }} />
      {FILTER_TABS.map((t) => (
        <button
          key={t.key}
          type="button"
          data-key={t.key}
          class={t.key === value ? 'seg-btn is-active' : 'seg-btn'}
          aria-pressed={t.key === value}
          onClick={() => onChange(t.key)}
        >
          {t.label}
          <span class="seg-count">{counts[t.key]}</span>
        </button>
      ))}
    </div>
  );
}

export function SearchBox({ value, onChange }: { value: string; onChange: (query: string) => void }) {
  const input = useRef<HTMLInputElement>(null);
  useLayoutEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const shortcut = e.key === '/' || ((e.key === 'f' || e.key === 'F') && e.ctrlKey && !e.altKey && !e.shiftKey);
      // Behind an open dialog the field is inert: the dialog keeps the keys.
      if (!shortcut || fromTextField(e) || input.current?.closest('[inert]')) return;
      e.preventDefault();
      input.current?.focus();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  const empty = value === '';
  return (
    <div class="search">
      <Icons.search />
      <input
        ref={input}
        type="text"
        placeholder="Search games"
        aria-label="Search games"
        spellcheck={false}
        value={value}
        onInput={(e) => onChange(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            e.currentTarget.blur();
          } else if (e.key === 'Escape') {
            e.preventDefault();
            onChange('');
            e.currentTarget.blur();
          }
        }}
      />
      <button
        type="button"
        class={empty ? 'search-clear is-hidden' : 'search-clear'}
        aria-label="Clear search"
        disabled={empty}
        aria-hidden={empty ? 'true' : undefined}
        onClick={() => {
          onChange('');
          input.current?.focus();
        }}
      >
        <Icons.clearCircle />
      </button>
      <kbd class="search-kbd">/</kbd>
    </div>
  );
}

const ITEM = '[role^="menuitem"]';

/**
 * A menu button's state and keys: the menu closes on a mouse press outside the container, on Escape (focus
 * back on the button) and on Tab; when it opens, focus goes to its checked item or its first (the last when
 * opened with the Up arrow); Up, Down, Home and End move among the items.
 */
function useMenu(container: RefObject<HTMLElement | null>) {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const startAtEnd = useRef(false);
  useLayoutEffect(() => {
    if (!open) return;
    const items = [...(menu.current?.querySelectorAll<HTMLElement>(ITEM) ?? [])];
    const checked = items.find((i) => i.getAttribute('aria-checked') === 'true');
    (startAtEnd.current ? items.at(-1) : (checked ?? items[0]))?.focus();
    const onPress = (e: MouseEvent) => {
      if (!container.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', onPress);
    return () => document.removeEventListener('mousedown', onPress);
  }, [open]);

  const show = (atEnd: boolean) => {
    startAtEnd.current = atEnd;
    setOpen(true);
  };
  /** Closes the menu with focus back on its button, as before an item's action. */
  const close = () => {
    button.current?.focus();
    setOpen(false);
  };
  const onButtonKey = (e: KeyboardEvent) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    e.preventDefault();
    show(e.key === 'ArrowUp');
  };
  const onMenuKey = (e: KeyboardEvent) => {
    const items = [...(menu.current?.querySelectorAll<HTMLElement>(ITEM) ?? [])];
    const at = items.indexOf(document.activeElement as HTMLElement);
    const n = items.length;
    const to = { ArrowDown: (at + 1) % n, ArrowUp: (at + n - 1) % n, Home: 0, End: n - 1 }[e.key];
    if (to !== undefined && n > 0) {
      e.preventDefault();
      items[to].focus();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      close();
    } else if (e.key === 'Tab') {
      close(); // the Tab itself then moves on from the button
    }
  };
  const buttonProps = {
    ref: button,
    'aria-haspopup': 'menu' as const,
    'aria-expanded': open,
    onClick: () => (open ? setOpen(false) : show(false)),
    onKeyDown: onButtonKey,
  };
  const menuProps = { ref: menu, role: 'menu' as const, onKeyDown: onMenuKey };
  return { open, close, buttonProps, menuProps };
}

export function SortMenu({ value, onChange }: { value: string; onChange: (key: SortKey) => void }) {
  const box = useRef<HTMLDivElement>(null);
  const { open, close, buttonProps, menuProps } = useMenu(box);
  const current = SORT_OPTIONS.find((o) => o.key === value) ?? SORT_OPTIONS[0];
  return (
    <div class="sort" ref={box}>
      <button type="button" class="sort-btn" {...buttonProps}>
        <Icons.sort />
        <span>
          Sort: <strong>{current.label}</strong>
        </span>
        <Icons.chevron />
      </button>
      {open && (
        <div class="sort-menu" aria-label="Sort" {...menuProps}>
          {SORT_OPTIONS.map((o) => (
            <button
              key={o.key}
              type="button"
              role="menuitemradio"
              tabIndex={-1}
              aria-checked={o.key === value}
              onClick={() => {
                close();
                onChange(o.key);
              }}
            >
              <span class="sort-check">{o.key === value && <Icons.check />}</span>
              {o.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

export function KebabMenu({ items }: { items: readonly KebabItem[] }) {
  const box = useRef<HTMLDivElement>(null);
  const { open, close, buttonProps, menuProps } = useMenu(box);
  return (
    <div class="kebab" ref={box}>
      <button type="button" class="kebab-btn" aria-label="More" {...buttonProps}>
        <Icons.kebab />
      </button>
      {open && (
        <div class="kebab-menu" aria-label="More" {...menuProps}>
          {items.map((item, i) =>
            item.kind === 'separator' ? (
              <div key={i} class="kebab-sep" role="separator" />
            ) : (
              <button
                key={i}
                type="button"
                role="menuitem"
                tabIndex={-1}
                onClick={() => {
                  close();
                  item.onClick();
                }}
              >
                {item.label}
              </button>
            ),
          )}
        </div>
      )}
    </div>
  );
}

export interface TopBarProps {
  peerCount: number;
  filter: string;
  setFilter: (key: FilterKey) => void;
  counts: FilterCounts;
  query: string;
  setQuery: (query: string) => void;
  sort: string;
  setSort: (key: SortKey) => void;
  kebabItems: readonly KebabItem[];
}

export function TopBar(p: TopBarProps) {
  return (
    <header class="topbar">
      <div class="topbar-left">
        <Brand peerCount={p.peerCount} />
        <div class="topbar-left-trail">
          <FilterTabs value={p.filter} onChange={p.setFilter} counts={p.counts} />
        </div>
      </div>
      <div class="topbar-center">
        <SearchBox value={p.query} onChange={p.setQuery} />
      </div>
      <div class="topbar-right">
        <div class="topbar-right-lead">
          <SortMenu value={p.sort} onChange={p.setSort} />
        </div>
        <div class="topbar-right-tail">
          <KebabMenu items={p.kebabItems} />
        </div>
      </div>
    </header>
  );
}
