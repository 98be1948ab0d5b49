// The generated cover of a game without a picture: colours and light spot from a hash of its id.

export interface PaletteEntry {
  c1: string;
  c2: string;
  accent: string;
}

export const COVER_PALETTE: readonly PaletteEntry[] = [
  { c1: '#7c2d12', c2: '#1c1917', accent: '#fbbf24' },
  { c1: '#1e40af', c2: '#0c1f3a', accent: '#22d3ee' },
  { c1: '#15803d', c2: '#052e16', accent: '#fef08a' },
  { c1: '#7f1d1d', c2: '#0a0a0a', accent: '#f97316' },
  { c1: '#1d4ed8', c2: '#0c1f3a', accent: '#f59e0b' },
  { c1: '#a16207', c2: '#422006', accent: '#fde047' },
  { c1: '#3f3f46', c2: '#0a0a0a', accent: '#22d3ee' },
  { c1: '#ea580c', c2: '#1e293b', accent: '#22d3ee' },
  { c1: '#064e3b', c2: '#020617', accent: '#34d399' },
  { c1: '#1e3a8a', c2: '#172554', accent: '#22d3ee' },
];

export interface CoverParams extends PaletteEntry {
  angle: number;
  blobX: number;
  blobY: number;
}

/** h = h × 31 + code unit, modulo 2^32, over the id's UTF-16 code units. */
export function coverHash(id: string): number {
  let h = 0;
  for (let i = 0; i < id.length; i++) h = (Math.imul(h, 31) + id.charCodeAt(i)) >>> 0;
  return h;
}

export function coverParams(id: string): CoverParams {
  const h = coverHash(id);
  return {
    ...COVER_PALETTE[h % 10],
    angle: 110 + (h % 60),
    blobX: 60 + (h % 30),
    // 7 × h needs up to 35 bits: a double holds it exactly, so it is not cut to 32 bits.
    blobY: 10 + ((7 * h) % 30),
  };
}

export type CoverAspect = 'box' | 'square' | 'banner';

/** The cover title's font size in pixels for a name of that many UTF-16 code units. */
export function coverTitleSize(name: string, aspect: string): number {
  const n = name.length;
  if (aspect === 'banner' || aspect === 'square') return n > 22 ? 18 : n >= 15 ? 22 : 28;
  return n > 26 ? 15 : n >= 21 ? 17 : n >= 15 ? 21 : 26;
}
