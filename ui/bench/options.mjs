// The benches' command line: an optional built page folder, then `--name number` options.
import { existsSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { UI_DIR } from '../e2e/support.mjs';

/** The page folder (DIST, or the build's default) and each named option's number, or its fallback. Exits
 * with a line that says where the build puts the page when the folder holds none. */
export function benchOptions(fallbacks) {
  const args = process.argv.slice(2);
  const built = join(UI_DIR, '..', 'dist');
  const dist = args.find((a, i) => !a.startsWith('--') && !args[i - 1]?.startsWith('--')) || built;
  if (!existsSync(join(dist, 'index.html'))) {
    console.error(`no built page in ${resolve(dist)}: the build (CMake, or \`npm run build\` in ui/) writes it to ${built}`);
    process.exit(2);
  }
  const options = {};
  for (const [name, fallback] of Object.entries(fallbacks)) {
    const i = args.indexOf(`--${name}`);
    options[name] = i >= 0 ? Number(args[i + 1]) : fallback;
  }
  return { dist, ...options };
}
