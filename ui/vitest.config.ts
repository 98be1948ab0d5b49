// The pure rules' tables run in Node; the page itself is tested in Chromium by e2e/.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: { include: ['test/**/*.test.ts'], environment: 'node' },
});
