import { describe, expect, it } from 'vitest';
import { defaultUiSettings, languageFor, normalizeUiSettings } from '../src/settings/settings';

const en = defaultUiSettings('en');

describe('settings', () => {
  it.each([
    ['de', 'de'], ['de-DE', 'de'], ['DE-AT', 'de'], ['de-CH', 'de'], ['fr-FR', 'en'], ['en-US', 'en'], [undefined, 'en'],
  ])('language tag %s gives %s', (tag, lang) => expect(languageFor(tag)).toBe(lang));

  it.each([undefined, null, 'text', 5, [1, 2], {}])('%j reads as all defaults', (stored) => {
    expect(normalizeUiSettings(stored, en)).toEqual(en);
  });

  it('keeps what is stored, maps "size", and drops unknown fields', () => {
    expect(normalizeUiSettings({ sort: 'size', extra: 1 }, en)).toEqual({ ...en, sort: 'sizeDesc' });
    expect(normalizeUiSettings({ accent: '#123456', filter: 'weird', bg: null, density: 'huge' }, en)).toEqual({
      ...en, accent: '#123456', filter: 'weird', density: 'huge' });
  });

  it.each([
    ['az', 'az'], ['sizeDesc', 'sizeDesc'], ['sizeAsc', 'sizeAsc'], ['status', 'status'], ['size', 'sizeDesc'],
    ['name', 'status'], [3, 'status'], [null, 'status'],
  ])('sort %j reads as %s', (sort, out) => expect(normalizeUiSettings({ sort }, en).sort).toBe(out));

  it.each([
    ['  Ann  ', 'Ann'],
    ['x'.repeat(30), 'x'.repeat(24)],
    ['    ', 'Commander'],
    ['', 'Commander'],
    [null, 'Commander'],
    ['😀'.repeat(24), '😀'.repeat(24)],
    ['😀'.repeat(30), '😀'.repeat(24)],
  ])('username %j reads as %j', (username, out) => expect(normalizeUiSettings({ username }, en).username).toBe(out));

  it('a username that is not a text fails the read', () => {
    expect(() => normalizeUiSettings({ username: 5 }, en)).toThrow();
  });

  it.each([
    ['de', 'en', 'de'], ['en', 'de', 'en'], ['fr', 'en', 'en'], ['fr', 'de', 'de'], [undefined, 'de', 'de'],
  ] as const)('stored language %s with default %s reads as %s', (language, def, out) => {
    expect(normalizeUiSettings({ language }, defaultUiSettings(def)).language).toBe(out);
  });
});
