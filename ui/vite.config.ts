// The page's build: one module script, one style sheet and the window-interface chunk, all with content-hashed
// names, in the repository's dist/, the folder that the application configuration names (the C++ build passes
// it as `--outDir`; `npm run build` here writes the same folder, where the benches look first).
import { defineConfig } from 'vite';

declare const process: { env: Record<string, string | undefined> };

// The build time in milliseconds since 1970, shown in the settings dialog; VESSIQ_BUILD_NUMBER fixes it.
const buildNumber = /^[0-9]+$/.test(process.env.VESSIQ_BUILD_NUMBER ?? '')
  ? (process.env.VESSIQ_BUILD_NUMBER as string)
  : String(Date.now());

export default defineConfig({
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  define: { __BUILD_NUMBER__: JSON.stringify(buildNumber) },
  build: {
    outDir: '../dist',
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    // The font files stay files of their own: the shell serves them from the embedded set.
    assetsInlineLimit: 0,
    emptyOutDir: true,
    reportCompressedSize: false,
    target: 'es2022',
  },
});
