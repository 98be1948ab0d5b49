import { describe, expect, it } from 'vitest';
import { COVER_PALETTE, coverHash, coverParams, coverTitleSize } from '../src/games/cover';

describe('cover', () => {
  it.each([
    ['abc', 96354, 4, 164, 84, 28],
    ['abcdef', 2870581347, 7, 137, 87, 19],
    ['', 0, 0, 110, 60, 10],
  ])('%j: hash %s, entry %s, angle %s, blob %s/%s', (id, hash, entry, angle, blobX, blobY) => {
    expect(coverHash(id)).toBe(hash);
    expect(coverParams(id)).toEqual({ ...COVER_PALETTE[entry], angle, blobX, blobY });
  });

  it('the blob height uses the full 35-bit product (a 32-bit cut fails "abcdef")', () => {
    const h = coverHash('abcdef');
    expect(10 + (Math.imul(7, h) >>> 0) % 30).toBe(15);
    expect(coverParams('abcdef').blobY).toBe(19);
  });

  it('hashes UTF-16 code units', () => {
    expect(coverHash('😀')).toBe((0xd83d * 31 + 0xde00) >>> 0);
  });

  it.each([
    ['square', 14, 28], ['square', 15, 22], ['square', 22, 22], ['square', 23, 18],
    ['banner', 14, 28], ['banner', 23, 18],
    ['box', 14, 26], ['box', 15, 21], ['box', 20, 21], ['box', 21, 17], ['box', 26, 17], ['box', 27, 15],
    ['other', 27, 15],
  ])('%s title of %s units is %spx', (aspect, n, px) => expect(coverTitleSize('x'.repeat(n), aspect)).toBe(px));
});
