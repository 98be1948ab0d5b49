// The page's settings object: fields, defaults, option lists, and how a stored object is read back.

export type Language = 'en' | 'de';

export interface UiSettings {
  accent: string;
  bg: string;
  density: string;
  aspect: string;
  sort: 'az' | 'sizeDesc' | 'sizeAsc' | 'status';
  filter: string;
  username: string;
  language: Language;
}

export type Option<T extends string = string> = readonly [value: T, label: string];

export const ACCENT_OPTIONS: readonly Option[] = [
  ['#3b82f6', 'Blue'],
  ['#22d3ee', 'Cyan'],
  ['#a855f7', 'Violet'],
  ['#22c55e', 'Green'],
  ['#f59e0b', 'Amber'],
  ['#ef4444', 'Red'],
];
export const BACKGROUND_OPTIONS: readonly Option[] = [
  ['flat', 'Flat'],
  ['gradient', 'Gradient'],
  ['animated', 'Animated'],
];
export const DENSITY_OPTIONS: readonly Option[] = [
  ['compact', 'Compact'],
  ['normal', 'Normal'],
  ['large', 'Large'],
];
export const ASPECT_OPTIONS: readonly Option[] = [
  ['box', 'Box-art'],
  ['square', 'Square'],
  ['banner', 'Banner'],
];
export const LANGUAGE_OPTIONS: readonly Option<Language>[] = [
  ['en', 'English'],
  ['de', 'Deutsch'],
];

export const DEFAULT_USERNAME = 'Commander';
export const USERNAME_MAX = 24;

/** "de" when the preferred language tag begins with "de" in any case, else "en". */
export function languageFor(tag: string | undefined): Language {
  return (tag ?? '').toLowerCase().startsWith('de') ? 'de' : 'en';
}

export function defaultUiSettings(language: Language): UiSettings {
  return {
    accent: '#3b82f6',
    bg: 'gradient',
    density: 'normal',
    aspect: 'square',
    sort: 'status',
    filter: 'local',
    username: DEFAULT_USERNAME,
    language,
  };
}

/** Fixed once, when the page is loaded. */
export const DEFAULT_UI_SETTINGS: Readonly<UiSettings> = defaultUiSettings(
  languageFor(typeof navigator === 'undefined' ? undefined : navigator.language),
);

const SORT_KEYS = new Set(['az', 'sizeDesc', 'sizeAsc', 'status']);

function normalizeSort(value: unknown): UiSettings['sort'] {
  if (value === 'size') return 'sizeDesc';
  return typeof value === 'string' && SORT_KEYS.has(value) ? (value as UiSettings['sort']) : 'status';
}

/** Trimmed, cut to 24 code points, "Commander" when empty. Throws when the stored name is not a text. */
function normalizeUsername(value: unknown): string {
  if (value === undefined || value === null) return DEFAULT_USERNAME;
  if (typeof value !== 'string') throw new TypeError(`the stored username is a ${typeof value}, not a text`);
  const name = Array.from(value.trim()).slice(0, USERNAME_MAX).join('');
  return name === '' ? DEFAULT_USERNAME : name;
}

/** A new object with exactly the eight fields; what is absent or null takes its default. */
export function normalizeUiSettings(stored: unknown, defaults: UiSettings = DEFAULT_UI_SETTINGS): UiSettings {
  const s: Record<string, unknown> =
    stored !== null && typeof stored === 'object' && !Array.isArray(stored) ? (stored as Record<string, unknown>) : {};
  const kept = (key: 'accent' | 'bg' | 'density' | 'aspect' | 'filter') =>
    s[key] === undefined || s[key] === null ? defaults[key] : (s[key] as string);
  return {
    accent: kept('accent'),
    bg: kept('bg'),
    density: kept('density'),
    aspect: kept('aspect'),
    sort: normalizeSort(s.sort),
    filter: kept('filter'),
    username: normalizeUsername(s.username),
    language: s.language === 'de' || s.language === 'en' ? s.language : defaults.language,
  };
}
