// The benches' command line: an optional built page folder, then `--name number` options.
import { join } from 'node:path';
import { UI_DIR } from '../e2e/support.mjs';

/** The page folder (DIST, or the build's default) and each named option's number, or its fallback. */
export function benchOptions(fallbacks) {
  const args = process.argv.slice(2);
  const dist = args.find((a, i) => !a.startsWith('--') && !args[i - 1]?.startsWith('--')) || join(UI_DIR, '..', 'dist');
  const options = {};
  for (const [name, fallback] of Object.entries(fallbacks)) {
    const i = args.indexOf(`--${name}`);
    options[name] = i >= 0 ? Number(args[i + 1]) : fallback;
  }
  return { dist, ...options };
}
